// `karvello decode`: the frames of a capture, taken apart (the work is in decode.cpp).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "commands.h"
#include "decode.h"
#include "karvello/tag.h"
#include "options.h"

namespace karvello::cli {

namespace {

struct DecodeOptions {
    std::string file;
    KeyOptions keys;
    std::string direction;
};

// Builds one item's JSON. Every item gets its kind, direction, source line and raw bytes, and only
// frames go on to the decoded members. kKinds is indexed by the integer value of
// decode::Item::Kind, so its order has to follow that enum's enumerators.
Json ItemJson(const decode::Item& item) {
    static const char* const kKinds[] = {"frame", "skipped", "truncated"};
    Json j = {{"kind", kKinds[static_cast<int>(item.kind)]},
              {"direction", decode::DirectionName(item.direction)},
              {"line", item.line},
              {"bytes", ToHex(item.bytes, "")}};
    // Skipped and truncated pieces end here, with no decoded fields and no CRC members.
    if (item.kind != decode::Item::Kind::Frame) return j;
    j["direction_guessed"] = item.direction_guessed;
    // last_index is zero-based, so adding one gives a count: a last_index of 6 is reported as
    // length 7.
    j["length"] = item.last_index + 1;
    // The address appears only on addressed frames: the first two bytes of item.address, as hex
    // with no separator.
    if (item.addressed) j["address"] = ToHex(item.address.data(), 2, "");
    j["code"] = item.code;
    j["names"] = item.names;
    // A reply carries a status and a data field. A request carries its parameter bytes and each
    // reading decode gives of them.
    if (item.reply) {
        j["status"] = item.status;
        j["data"] = ToHex(item.data, "");
    } else {
        j["params"] = ToHex(item.params, "");
        Json readings = Json::array();
        for (const decode::Reading& r : item.readings) {
            Json rj = {{"meaning", r.meaning}};
            if (r.mode) {
                rj["mode"] = *r.mode;
                if (!r.mode_name.empty()) rj["mode_name"] = r.mode_name;
            }
            Json fields = Json::object();
            // Fields become members of a JSON object keyed by name, so two fields with the same
            // name keep only the last one's bytes.
            for (const decode::Field& f : r.fields) fields[f.name] = ToHex(f.bytes, "");
            rj["fields"] = fields;
            readings.push_back(std::move(rj));
        }
        j["readings"] = readings;
    }
    // CRC-5 is judged by comparing the computed value with the expected one. CRC-16 is left to the
    // item's own crc16_ok().
    j["crc5_ok"] = item.crc5 == item.crc5_expected;
    j["crc16_ok"] = item.crc16_ok();
    return j;
}

// The time of day of each line of a capture that has one ("05-04 10:00:00.123 ..."), in
// milliseconds; line numbers start at 1.
std::map<int, long> LineTimes(const std::string& text) {
    std::map<int, long> times;
    std::istringstream lines(text);
    int number = 0;
    // Every line advances the number, whether it has a stamp or not. The keys are therefore
    // 1-based line numbers, which Timings looks up by item.line.
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // "MM-DD HH:MM:SS.mmm": digits and separators at fixed places.
        static const std::string kShape = "dd-dd dd:dd:dd.ddd";
        // A line shorter than the stamp cannot hold one, and skipping it also keeps the loop below
        // from indexing past the line's end.
        if (line.size() < kShape.size()) continue;
        bool fits = true;
        for (std::size_t i = 0; i < kShape.size(); ++i) {
            // The cast to unsigned char keeps a byte above 0x7F from reaching isdigit as a
            // negative value, which isdigit does not accept.
            const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
            fits = fits && (kShape[i] == 'd' ? digit : line[i] == kShape[i]);
        }
        if (!fits) continue;
        // The shape check has already proved that these places hold digits, so strtol reads
        // exactly the n digits cut out by substr.
        auto number_at = [&](std::size_t at, std::size_t n) {
            return std::strtol(line.substr(at, n).c_str(), nullptr, 10);
        };
        // The month and day are dropped, so the result counts milliseconds since midnight. For
        // "05-04 10:00:00.123" it is ((10*60+0)*60+0)*1000+123 = 36,000,123.
        times[number] = ((number_at(6, 2) * 60 + number_at(9, 2)) * 60 + number_at(12, 2)) * 1000 +
                        number_at(15, 3);
    }
    return times;
}

// This is the inverse of LineTimes: 36,000,123 prints as "10:00:00.123". The hours are not wrapped
// at 24.
std::string TimeText(long ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%03ld", ms / 3'600'000, ms / 60'000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return buf;
}

// The tags a UHF inventory reply names, when a known record layout reads it whole.
std::vector<karvello::Tag> InventoryTags(const decode::Item& item) {
    constexpr std::uint8_t kInventoryCode = 0x22;
    // Only a reply frame with code 0x22 and status 0 is read as an inventory. Every other item
    // gives no tags.
    if (item.kind != decode::Item::Kind::Frame || !item.reply || item.code != kInventoryCode ||
        item.status != 0) {
        return {};
    }
    // The `many` reading is tried before the other one. The first layout that
    // DetectInventoryLayout accepts is the one SplitTags cuts the data by.
    for (const bool many : {true, false}) {
        if (const karvello::Layout* layout = DetectInventoryLayout(item.data, many)) {
            return karvello::SplitTags(item.data, *layout);
        }
    }
    return {};
}

// When each frame came, and how long after its request a reply came; the tags of an inventory
// reply. Text lines for a person, members for JSON.
struct Timing {
    // This is the time of the item's line, present only when that line carried a stamp.
    std::optional<long> at;
    // Set only for a timed reply frame that follows a timed request: the reply's time minus the
    // request's time.
    std::optional<long> after_request;
    int request = 0;  // the number of the request a reply answers
};

// Gives one Timing per item, in the same order, so timings[i] belongs to result.items[i].
// request_at and request follow the latest send frame.
std::vector<Timing> Timings(const decode::Result& result, const std::map<int, long>& times) {
    std::vector<Timing> out;
    std::optional<long> request_at;
    int request = 0;
    int number = 0;
    for (const decode::Item& item : result.items) {
        ++number;
        Timing t;
        if (const auto it = times.find(item.line); it != times.end()) t.at = it->second;
        // A send frame with no stamp resets request_at to empty, so a reply after it gets no
        // after_request, even if an earlier request was timed.
        if (item.kind == decode::Item::Kind::Frame && item.direction == decode::Direction::Send) {
            request_at = t.at;
            request = number;
        } else if (item.kind == decode::Item::Kind::Frame && item.reply && t.at && request_at) {
            t.after_request = *t.at - *request_at;
            t.request = request;
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace

void AddDecodeCommand(CLI::App& app, Context& ctx) {
    // The options live in a shared_ptr. CLI11 fills them while parsing, and the callback, which
    // runs after this function has returned, reads them.
    auto o = std::make_shared<DecodeOptions>();
    CLI::App* cmd = app.add_subcommand(
        "decode",
        "Decode a capture: hex bytes or the library's Android log lines (\"send = 55\", "
        "\"recv = 55\", logcat forms), from FILE or standard input. Prints each frame: "
        "direction, address, command name(s), mode, parameters, or status and data field, and the "
        "CRC-5 and CRC-16 checks");
    InputFile(cmd->add_option("FILE", o->file, "the capture (default: standard input)"));
    o->keys.Add(*cmd, "Secure capture");
    cmd->add_option("--direction", o->direction,
                    "direction of bytes the capture does not mark (default: guessed: a frame "
                    "with the code of the frame before it is its reply)")
        ->check(CLI::IsMember({"send", "recv"}));
    cmd->footer(
        "Input lines: \"D ModuleControl: send = 55\" and \"recv =  0\" log lines (any logcat\n"
        "prefix), hex bytes (\"55 00 CE 01 00 D6 51\", \"0x55,0x00\", \"5500CE\"), hex bytes after "
        "a\n"
        "direction (\"send:\", \"recv:\", \"tx\", \"rx\", \">\", \"<\"), # comments. A \"return =  "
        "0\"\n"
        "line (the receiver gave up) ends a partial reply. With the key and IV both sides loaded,\n"
        "a secure capture that starts where the keystreams started is deciphered: the outbound\n"
        "stream over the bytes sent, the inbound stream as the host's receiver takes it.");

    // ctx is captured by reference, so the Context has to outlive the parse and the callback.
    cmd->callback([&ctx, o] {
        std::string text;
        // An empty FILE or "-" reads all of standard input. Otherwise the named file is read
        // whole.
        if (o->file.empty() || o->file == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            std::ifstream in = OpenInput(o->file);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        decode::Options options;
        // Keys go to decode only when Resolve yields them. Without keys, the frames of a secure
        // capture stay enciphered and turn up as skipped pieces.
        if (const auto keys = o->keys.Resolve()) options.keys = decode::Keys{keys->key, keys->iv};
        // With no --direction, options.assume keeps its default, and decode guesses the direction
        // of unmarked bytes.
        if (o->direction == "send") options.assume = decode::Direction::Send;
        if (o->direction == "recv") options.assume = decode::Direction::Recv;

        const decode::Result result = decode::Decode(text, options);
        // A decode error is a usage failure, raised before anything is printed.
        if (!result.error.empty()) throw Failure(kExitUsage, "decode: " + result.error);

        int frames = 0;
        int bad = 0;
        int outside = 0;  // pieces of bytes that are no frame
        // outside counts skipped pieces only, and truncated ones count nowhere. bad counts frames
        // whose CRC-16 fails; a CRC-5 failure is not counted.
        for (const decode::Item& item : result.items) {
            outside += item.kind == decode::Item::Kind::Skipped;
            if (item.kind != decode::Item::Kind::Frame) continue;
            ++frames;
            bad += !item.crc16_ok();
        }
        // Bytes and no frame: enciphered frames (a secure capture without its key, or with
        // another), or no capture of this link at all. "0 frames" would hide that.
        auto undeciphered = [&] {
            // This fails only when there is no frame and at least one skipped piece. It is called
            // after the listing is printed, so the output comes before the failure.
            if (frames > 0 || outside == 0) return;
            const bool secure = text.find("(secure channel)") != std::string::npos;
            std::vector<std::string> hints;
            if (options.keys) {
                hints.push_back(
                    "check the key and IV (--key/--iv, --key-file, --key-env): they must be the "
                    "channel's, and the capture must start where its keystreams started");
            } else {
                hints.push_back(
                    "a capture of the secure channel is deciphered with its key: --key-file FILE "
                    "(or --key and --iv, --key-env)");
            }
            throw Failure(
                kExitFailed,
                std::string("decode: no frame found") +
                    (secure || options.keys ? "; the frames could not be deciphered" : "") +
                    (options.keys ? " with the key given" : " without the key") + " (" +
                    std::to_string(outside) + " piece(s) of bytes outside any frame)",
                hints, std::nullopt, "undeciphered");
        };
        // The timings are computed once here and indexed alongside result.items in both output
        // paths.
        const std::vector<Timing> timings = Timings(result, LineTimes(text));
        if (ctx.global.json) {
            Json items = Json::array();
            for (std::size_t i = 0; i < result.items.size(); ++i) {
                const decode::Item& item = result.items[i];
                Json j = ItemJson(item);
                if (timings[i].at) j["time"] = TimeText(*timings[i].at);
                if (timings[i].after_request) j["after_request_ms"] = *timings[i].after_request;
                Json tags = Json::array();
                for (const karvello::Tag& t : InventoryTags(item)) {
                    Json tag = {{"epc", t.EpcHex()}};
                    // The PC word is split into two bytes, most significant first: a pc of 0x3000
                    // becomes "3000".
                    tag["pc"] = ToHex(ByteString{static_cast<std::uint8_t>(t.pc >> 8),
                                                 static_cast<std::uint8_t>(t.pc & 0xFF)},
                                      "");
                    if (t.rssi) tag["rssi"] = *t.rssi;
                    if (t.antenna) tag["antenna"] = *t.antenna;
                    tags.push_back(std::move(tag));
                }
                // The tags member appears only for an inventory reply that split into at least one
                // tag.
                if (!tags.empty()) j["tags"] = tags;
                items.push_back(std::move(j));
            }
            const Json out = {{"items", items},
                              {"frames", frames},
                              {"crc16_failures", bad},
                              {"ignored_lines", result.ignored_lines}};
            // The JSON is written before undeciphered() runs, so a failure from it still leaves
            // the full output on standard output.
            std::cout << out.dump() << std::endl;
            undeciphered();
            return;
        }
        for (std::size_t i = 0; i < result.items.size(); ++i) {
            const decode::Item& item = result.items[i];
            // Items are numbered from 1, the same numbering that Timing::request uses, so "#N"
            // names an item as it is listed here.
            std::cout << decode::Describe(item, static_cast<int>(i) + 1);
            const Timing& t = timings[i];
            if (t.at) {
                std::cout << "    at " << TimeText(*t.at);
                if (t.after_request) {
                    std::cout << ", " << *t.after_request << " ms after its request (#" << t.request
                              << ")";
                }
                std::cout << '\n';
            }
            for (const karvello::Tag& tag : InventoryTags(item)) {
                char pc[8];
                std::snprintf(pc, sizeof pc, "%04X", tag.pc);
                std::cout << "    tag " << tag.EpcHex() << "  PC " << pc;
                if (tag.rssi) std::cout << "  RSSI " << *tag.rssi;
                // The cast prints the antenna as a number even when its type is a character type.
                if (tag.antenna) std::cout << "  antenna " << static_cast<int>(*tag.antenna);
                std::cout << '\n';
            }
        }
        std::cout << frames << (frames == 1 ? " frame" : " frames");
        if (bad > 0) std::cout << ", " << bad << " with a bad CRC-16";
        if (!result.ignored_lines.empty()) {
            std::cout << "; " << result.ignored_lines.size() << " line(s) ignored (first: line "
                      << result.ignored_lines.front() << ")";
        }
        std::cout << std::endl;
        undeciphered();
    });
}

}  // namespace karvello::cli
