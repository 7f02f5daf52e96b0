// The virtual module's field file: any text as the JSON that `karvello sim --field` reads.
// Whatever the text, the parser either places a field or refuses with an Error that names the
// file; nothing else escapes. A text it accepts, written back as plain JSON (comments gone,
// keys sorted), is accepted again and places the same tags and cards.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reference.h"
#include "sim/field_file.h"

namespace {

using karvello::fuzz::Check;
using karvello::sim::StandardModule;

constexpr const char* kName = "field.json";

// What the field holds, as one comparable value.
struct Placed {
    std::vector<karvello::sim::Tag> uhf;
    std::vector<karvello::sim::Card14443A> cards;
    std::vector<karvello::sim::Tag15693> vicinity;
    std::uint8_t power = 0;
};

// Two lists of the same length whose items pair up under `same`.
template <typename T, typename Same>
bool Pairwise(const std::vector<T>& a, const std::vector<T>& b, Same same) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

bool SamePlaced(const Placed& a, const Placed& b) {
    using karvello::sim::Card14443A;
    using karvello::sim::Tag;
    using karvello::sim::Tag15693;
    return a.power == b.power &&
           Pairwise(a.uhf, b.uhf,
                    [](const Tag& x, const Tag& y) {
                        return x.banks == y.banks && x.locks == y.locks && x.rssi == y.rssi &&
                               x.antenna == y.antenna;
                    }) &&
           Pairwise(a.cards, b.cards,
                    [](const Card14443A& x, const Card14443A& y) {
                        return x.uid == y.uid && x.atqa == y.atqa && x.sak == y.sak &&
                               x.blocks == y.blocks && x.counter == y.counter &&
                               x.password == y.password && x.protect_from == y.protect_from;
                    }) &&
           Pairwise(a.vicinity, b.vicinity, [](const Tag15693& x, const Tag15693& y) {
               return x.uid == y.uid && x.blocks == y.blocks && x.locked == y.locked;
           });
}

// Places the text's field on an empty field; false when the parser refused it. One module
// serves every input, its field cleared before each: a module per input would open a
// pseudo-terminal each time, which cost more than the parsing under test.
bool Place(const std::string& text, Placed& out) {
    static StandardModule& m = *new StandardModule;
    m.ClearField();
    try {
        karvello::sim::PlaceFieldText(m, text, kName);
    } catch (const karvello::sim::Error& e) {
        const std::string what = e.what();
        Check(what.rfind(std::string(kName) + ": ", 0) == 0 && what.size() > 12,
              "a refusal that does not name the file and the fault");
        return false;
    }
    out.uhf = m.uhf().Tags();
    out.cards = m.hf().Cards();
    out.vicinity = m.hf().Tags();
    out.power = m.module().power();
    for (const auto& tag : out.vicinity)
        Check(tag.locked.size() == tag.blocks.size(), "a lock flag without its block");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Placed first;
    if (!Place(text, first)) return 0;
    // The parser took it, so it is JSON (with comments allowed): write it back without them.
    const nlohmann::json root =
        nlohmann::json::parse(text, nullptr, true, /*ignore_comments=*/true);
    const std::string plain = root.dump();
    // Every block locked for good is one the tag has (a flag set past the end of the list
    // would be no memory error while the list's storage is larger).
    if (root.contains("iso15693")) {
        const nlohmann::json& tags = root["iso15693"];
        Check(tags.size() == first.vicinity.size(), "not as many ISO 15693 tags as listed");
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (!tags[i].contains("locked")) continue;
            for (const nlohmann::json& b : tags[i]["locked"]) {
                Check(b.get<std::uint64_t>() < first.vicinity[i].blocks.size(),
                      "a block locked that the tag does not have");
            }
        }
    }
    Placed again;
    Check(Place(plain, again), "an accepted field, written back, is refused");
    Check(SamePlaced(first, again), "an accepted field, written back, places something else");
    return 0;
}
