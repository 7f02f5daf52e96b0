// The EPC and TID codec. Bytes that decode as an identity encode back to the same bits (up to
// zero padding), and its tag URI reads back to the same identity and its pure-identity URI to
// one with the same URI, and its GS1 element string reads back to it. Text that reads as a URI
// encodes, and decodes to the same identity; text that reads as an element string encodes.
// Any bytes decode as a TID without reading outside them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "karvello/epc.h"
#include "reference.h"

namespace {

namespace epc = karvello::epc;
using karvello::fuzz::Check;

// The same bits when the longer of the two is the shorter followed by zero bytes.
bool SameBits(epc::ByteView a, epc::ByteView b) {
    if (a.size() > b.size()) std::swap(a, b);
    return std::equal(a.begin(), a.end(), b.begin()) &&
           std::all_of(b.begin() + static_cast<long>(a.size()), b.end(),
                       [](std::uint8_t x) { return x == 0; });
}

// An identity's element string reads back into the same identity.
void CheckElementString(const epc::Identity& id) {
    const auto es = id.ElementString();
    Check(es.has_value() == (id.scheme != epc::Scheme::Gid96),
          "an element string missing, or one for GID");
    if (!es) return;
    std::string why;
    const auto back =
        epc::FromElementString(*es, static_cast<int>(id.company_prefix.size()), id.filter, &why);
    Check(back.has_value() && back->IdUri() == id.IdUri() && back->filter == id.filter,
          "an element string does not read back");
}

void CheckIdentity(const epc::Identity& id, epc::ByteView bits) {
    std::string why;
    const auto encoded = epc::Encode(id, &why);
    Check(encoded.has_value(), "a decoded identity does not encode");
    Check(SameBits(*encoded, bits), "decode then encode changed the bits");
    const auto from_tag = epc::ParseUri(id.TagUri(), &why);
    Check(from_tag.has_value() && *from_tag == id, "the tag URI does not read back");
    const auto from_id = epc::ParseUri(id.IdUri(), &why);
    Check(from_id.has_value() && from_id->IdUri() == id.IdUri(),
          "the pure-identity URI does not read back");
    const auto gtin = id.Gtin14();
    if (gtin)
        Check(gtin->size() == 14 && epc::CheckDigit(gtin->substr(0, 13)) == gtin->back(),
              "a GTIN-14 with a wrong check digit");
    CheckElementString(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const epc::ByteView rest(data + 1, size - 1);
    if ((data[0] & 3) == 3) {  // an element string, with a company prefix of 6 to 12 digits
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        std::string why;
        const auto id = epc::FromElementString(text, 6 + (data[0] >> 2) % 7, 0, &why);
        if (!id) {
            Check(!why.empty(), "a refused element string without a reason");
            return 0;
        }
        Check(epc::Encode(*id, &why).has_value(), "an element string that reads does not encode");
        CheckElementString(*id);
        return 0;
    }
    if ((data[0] & 1) != 0) {
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        std::string why;
        const auto id = epc::ParseUri(text, &why);
        if (!id) {
            Check(!why.empty(), "a refused URI without a reason");
            return 0;
        }
        const auto bits = epc::Encode(*id, &why);
        Check(bits.has_value(), "a URI that reads does not encode");
        const epc::Decoded d = epc::Decode(*bits);
        Check(d.identity.has_value() && *d.identity == *id,
              "a URI's bits decode to another identity");
        return 0;
    }
    const epc::Decoded d = epc::Decode(rest);
    Check(d.hex.size() == 2 * rest.size(), "the hex of an EPC of another length");
    if (d.identity) {
        CheckIdentity(*d.identity, rest);
    } else {
        Check(!d.problem.empty() && !d.header_name.empty(),
              "an EPC left undecoded without a reason");
    }
    const auto tid = epc::DecodeTid(rest);
    if (tid && tid->allocation_class == 0xE2) {
        Check(tid->mask_designer < 512 && tid->model < 4096, "TID fields wider than their bits");
    }
    return 0;
}
