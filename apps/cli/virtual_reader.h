// Setting up the virtual module for the tool: the default population, a field read from a JSON
// file (format in docs/sim-field.md), and injected faults.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "session.h"

namespace karvello::sim {
class StandardModule;
class VirtualModule;
}  // namespace karvello::sim

namespace karvello::cli {

// A few UHF tags, ISO 14443A cards and ISO 15693 tags.
void PlaceDefaultField(sim::StandardModule& module);

// Places the field that a JSON file describes (instead of the default one). Throws Failure with
// the file, and where it could, the element that is wrong.
void LoadField(sim::StandardModule& module, const std::string& path);
// The same for a JSON value in that format; `source` names it in a failure.
void PlaceField(sim::StandardModule& module, const nlohmann::json& root, const std::string& source);
// The same from the file's text; `path` names it in the messages.
void PlaceFieldText(sim::StandardModule& module, const std::string& text, const std::string& path);

// Faults on the module's replies. LIST is a comma-separated list:
//   P                  a random fault on each reply with probability P (0 < P <= 1)
//   seed=N             the random faults' seed (they repeat from run to run)
//   KIND[:ARG]         one fault, on the next reply not yet given one (in list order):
//                      drop, noise[:BYTES], stray-header, corrupt-header, bad-trailer,
//                      split[:GAP_MS], late[:MS], wrong-code[:CODE], interleave[:CODE],
//                      short-header, no-status
// Throws Failure(kExitUsage) for a list it cannot read.
void ApplyFaults(sim::VirtualModule& module, const std::string& list);
extern const char* const kFaultHelp;

// Loads keys into the module and, with an address, makes it answer only that address.
void ConfigureModule(sim::StandardModule& module, const std::optional<Keys>& keys,
                     const std::string& address_hex);

}  // namespace karvello::cli
