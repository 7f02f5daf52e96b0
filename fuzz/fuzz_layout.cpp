// Data-field layouts: any layout text, and any data field split by it. A text that parses
// prints back to a text that parses to the same layout. A split accounts for the field
// exactly: one raw read holding all of it, or reads whose records follow one another to its
// end, each EPC as long as its PC word says and inside its record. The target rule of requests
// that name a tag by EPC: a tag said to be mistakable for the bytes asked has them as its
// PC + EPC and another EPC; a tag said to be acted on instead has an EPC other than the one asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "karvello/read.h"
#include "karvello/tag.h"
#include "reference.h"

namespace {

using karvello::Layout;
using karvello::Read;
using karvello::fuzz::Check;

// Layouts that parse, so that half the inputs go straight to splitting.
constexpr const char* kLayouts[8] = {
    "pc epc extra",
    "pc epc",
    "len pc epc",
    "count len pc epc",
    "count len pc epc rssi antenna",
    "antenna pc epc tid:4 skip:2 extra",
    "len rssi16 pc epc tid:12",
    "count pc epc skip:3",
};

bool Within(karvello::ByteView part, karvello::ByteView whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::optional<Layout> layout;
    std::size_t used = 1;
    if ((data[0] & 0x80) != 0) {
        layout = Layout::Parse(kLayouts[data[0] & 7]);
        Check(layout.has_value(), "a known layout does not parse");
    } else {
        used += std::min<std::size_t>(data[0] & 0x3F, size - 1);
        const std::string_view text(reinterpret_cast<const char*>(data + 1), used - 1);
        std::string error;
        layout = Layout::Parse(text, &error);
        if (!layout) {
            Check(!error.empty(), "a refused layout without a reason");
            return 0;
        }
        const auto again = Layout::Parse(layout->ToString());
        Check(again.has_value() && again->ToString() == layout->ToString(),
              "a layout's text does not parse back to it");
    }

    const karvello::ByteView field(data + used, size - used);
    std::vector<Read> reads;
    const std::size_t n = layout->Split(field, [&](const Read& r) { reads.push_back(r); });
    Check(n == reads.size(), "Split's count differs from the reads it handed out");
    if (!reads.empty() && reads[0].raw()) {
        Check(reads.size() == 1, "a raw read among other reads");
        Check(reads[0].record.data() == field.data() && reads[0].record.size() == field.size(),
              "a raw read that is not the whole field");
        return 0;
    }
    std::size_t pos = layout->counted() ? 1 : 0;
    if (layout->counted()) Check(reads.size() == field[0], "not as many reads as the count byte");
    for (const Read& r : reads) {
        Check(!r.raw(), "a raw read among other reads");
        Check(r.record.data() == field.data() + pos, "records do not follow one another");
        pos += r.record.size();
        Check(r.epc.size() == 2U * (r.pc >> 11), "an EPC of another length than its PC says");
        Check(Within(r.epc, r.record) && Within(r.tid, r.record) && Within(r.extra, r.record),
              "a part of a read outside its record");
    }
    Check(pos == field.size(), "the reads do not account for the whole field");

    // The field's tags against the first bytes of the field as the EPC asked for (of every
    // length, so that some are a tag's PC + EPC), and the field as a reply.
    const std::vector<karvello::Tag> tags = karvello::SplitTags(field, *layout);
    for (std::size_t k = 0; k <= std::min<std::size_t>(field.size(), 64); ++k) {
        const karvello::ByteView asked = field.first(k);
        if (const auto t = karvello::MistakableTarget(tags, asked)) {
            Check(asked.size() == t->epc.size() + 2 && asked[0] == (t->pc >> 8) &&
                      asked[1] == (t->pc & 0xFF) &&
                      std::equal(t->epc.begin(), t->epc.end(), asked.begin() + 2),
                  "a tag taken as mistakable whose PC + EPC is not the EPC asked");
        }
        if (const auto t = karvello::OtherTagActedOn(field, asked)) {
            Check(!asked.empty() &&
                      !std::equal(asked.begin(), asked.end(), t->epc.begin(), t->epc.end()),
                  "the tag asked for reported as another");
        }
    }
    if (const Layout* found = karvello::DetectInventoryLayout(field, layout->counted())) {
        bool whole = true;
        found->Split(field, [&](const Read& r) { whole = whole && !r.raw(); });
        Check(whole, "a detected layout that does not read the field whole");
    }
    return 0;
}
