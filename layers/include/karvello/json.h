// The one JSON form of a read and of a tag event (docs/events.md, docs/events.schema.json).
// Each call appends one object, without a newline, to a string the caller keeps: reusing the
// string (clear() between lines) writes without allocating once it has grown to a line's size.
#pragma once

#include <string>

#include "karvello/read.h"
#include "karvello/tags.h"

namespace karvello {

struct JsonOptions {
    // Times are written as whole milliseconds since this point (a tracker's origin()).
    TimePoint origin{};
    // Adds "uri", the pure-identity URI, for EPCs that decode as a GS1 identity, with
    // "gtin" (the GTIN-14 of an SGTIN) and "element_string" (the GS1 element string, for every
    // scheme that has one). Decoding allocates: leave it off on a hot path.
    bool uri = false;
};

// {"type":"read","t":..,"epc":..,"pc":..,...}, or for a raw read {"type":"read","t":..,
// "raw":..,"problem":..}.
void AppendJson(std::string& out, const Read& read, TimePoint at, const JsonOptions& options);
// {"type":"arrive"|"depart"|"summary"|"report","t":..,"epc":..,"first":..,"last":..,
// "reads":..,...}.
void AppendJson(std::string& out, const Event& event, const JsonOptions& options);

}  // namespace karvello
