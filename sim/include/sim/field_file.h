// Setting up a virtual module as the tool, karvello-sim and karvello serve run it: the default
// field or a field read from a JSON file (format in docs/sim-field.md), keys, an address,
// injected faults, pacing and the front end it starts on. Failures throw Error with the file or
// the list item and what is wrong.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sim/error.h"
#include "sim/standard_module.h"

namespace karvello::sim {

// Hex bytes as the field file and the control requests take them (protocol::ParseHex), and
// upper-case hex without separators as they write them.
std::optional<ByteString> HexBytes(std::string_view text);
std::string Hex(const std::uint8_t* data, std::size_t n);
inline std::string Hex(const ByteString& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// A few UHF tags, ISO 14443A cards and ISO 15693 tags.
void PlaceDefaultField(StandardModule& module);

// Places the field that a JSON file describes (on top of what the module has). Throws
// Error(Cause::Setup) with the file and, where it could, the element that is wrong.
void LoadField(StandardModule& module, const std::string& path);
// The same for a JSON value in that format; `source` names it in a failure.
void PlaceField(StandardModule& module, const nlohmann::json& root, const std::string& source);
// The same from the file's text; `path` names it in the messages.
void PlaceFieldText(StandardModule& module, const std::string& text, const std::string& path);

// Faults on the module's replies. LIST is a comma-separated list:
//   P                  a random fault on each reply with probability P (0 < P <= 1)
//   seed=N             the random faults' seed (they repeat from run to run)
//   KIND[:ARG]         one fault, on the next reply not yet given one (in list order), of a
//                      kind that FaultHelp() lists with its argument
// Throws Error(Cause::Usage) for a list it cannot read.
void ApplyFaults(VirtualModule& module, const std::string& list);
// The help text of LIST, its kinds read from the same table as ApplyFaults.
const std::string& FaultHelp();

struct Keys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

// Everything a virtual module is started with.
struct ModuleSetup {
    std::string field;  // a field file; empty: the default field
    std::optional<Keys> keys;
    std::optional<std::array<std::uint8_t, 2>> address;  // answer only this address
    std::string faults;                                  // LIST as ApplyFaults reads it
    unsigned pacing = 0;                                 // bit/s, 0: as fast as possible
    FrontEnd front_end = FrontEnd::Uhf;
    bool report_rssi_and_antenna = false;  // inventory records carry both after the EPC
};

// A module with that field, keys, address, faults, pacing and front end, not yet started.
std::unique_ptr<StandardModule> MakeModule(const ModuleSetup& setup);

// Restarts the module's keystreams from the keys, as a host does each time it loads them.
void LoadKeys(StandardModule& module, const Keys& keys);

}  // namespace karvello::sim
