/*
 * Defines the command-line options of the simulated module server, turns the secure-channel key
 * options into keys, and runs the server until it is told to stop. AddServerOptions binds every
 * option into a ServerOptions, and the validators check or rewrite each value while CLI11 parses.
 * RunServer then resolves the keys, claims the link, and blocks the stop and restart signals
 * before MakeModule starts any thread. It publishes the device path and waits on a signalfd and
 * the control socket until a signal other than SIGUSR1 arrives. Teardown stops the module and
 * removes the link only while it still points at this server's device.
 */
#include "sim/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "protocol/text.h"
#include "sim/control.h"

namespace karvello::sim {

namespace {

// Help text only; AddServerOptions joins it with FaultHelp() as the footer of the help page.
const char* const kFieldHelp =
    "Field file (--field FILE), JSON; every part optional; // comments allowed:\n"
    "  {\"uhf\": [{\"epc\": \"E280...\", \"tid\": \"E280...\", \"user\": \"hex words\" | "
    "\"user_words\": 32,\n"
    "            \"kill_password\": \"4B494C4C\", \"access_password\": \"00000000\",\n"
    "            \"locks\": {\"user\": \"locked\"}}],\n"
    "   \"iso14443a\": [{\"uid\": \"04A2B3C4D5E680\", \"atqa\": \"4400\", \"sak\": \"00\",\n"
    "                  \"blocks\": 45 | [\"00112233\", ...], \"password\": \"FFFFFFFF\",\n"
    "                  \"protect_from\": 4, \"counter\": 0}],\n"
    "   \"iso15693\": [{\"uid\": \"E004015012345678\", \"blocks\": 28 | [...], \"locked\": [0]}],\n"
    "   \"reader\": {\"power\": 30, \"antennas\": [1, 2]}}\n"
    "Without --field the default field is placed: three UHF tags, two ISO 14443A cards and one\n"
    "ISO 15693 tag. The whole format is in docs/sim-field.md.\n";

// The key and IV out of a text: 64 hex digits in all (key first), in any layout; "key", "iv",
// "=" and '#' comments are allowed around them.
std::optional<Keys> KeysFromText(const std::string& text) {
    // Gathers every word that is not a label, so "key = 0011…" lines and one bare run of 64 digits
    // give the same string.
    std::string digits;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // When there is no '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        for (char& c : line) {
            // Separators become spaces, and '\r' does too, so files with CRLF line ends split the
            // same way.
            if (c == '=' || c == ',' || c == ':' || c == '\r') c = ' ';
        }
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            std::string lower = word;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Labels are matched without regard to case, so "KEY" and "Iv" are dropped as well;
            // "key=" has already become "key " here.
            if (lower == "key" || lower == "iv") continue;
            digits += word;
        }
    }
    // The joined digits must decode to exactly 32 bytes: 64 digits pass, while 62 digits give 31
    // bytes and the result is nullopt.
    const auto bytes = HexBytes(digits);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Keys k;
    // The first 16 bytes are the key and the last 16 the IV.
    std::copy(bytes->begin(), bytes->begin() + 16, k.key.begin());
    std::copy(bytes->begin() + 16, bytes->end(), k.iv.begin());
    return k;
}

}  // namespace

// A validator that returns an empty string accepts the value. With secret set, the message never
// repeats the value, so a bad key does not show up in the error output. With n=2, "1234" passes,
// while "12" is reported as "'12' has 1 byte(s); expected 2 bytes".
CLI::Validator HexValidator(std::size_t n, bool secret) {
    const std::string desc = std::to_string(n) + (n == 1 ? " byte" : " bytes");
    return CLI::Validator(
        [n, secret, desc](std::string& value) -> std::string {
            const auto bytes = HexBytes(value);
            if (bytes && bytes->size() == n) return {};
            if (secret) {
                return "expected " + std::to_string(2 * n) +
                       " hex digits (the value is not shown: it is a secret)";
            }
            if (!bytes) return "'" + value + "' is not hex bytes";
            return "'" + value + "' has " + std::to_string(bytes->size()) + " byte(s); expected " +
                   desc;
        },
        desc);
}

// Used through transform, so the value is also rewritten to decimal: "0x10" is stored as "16".
// Both bounds are inclusive.
CLI::Validator NumberValidator(long long lo, long long hi) {
    const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& value) -> std::string {
            const auto v = protocol::ParseNumber(value);
            if (!v) return "'" + value + "' is not a number (decimal, or hex with 0x)";
            if (*v < lo || *v > hi) return "'" + value + "' is outside " + range;
            value = std::to_string(*v);
            return {};
        },
        "NUMBER in " + range);
}

// Registers the four key options in one help group. --key and --iv are checked for 16 bytes at
// parse time, and Resolve relies on that check. The --key-file option is returned to the caller.
CLI::Option* KeyOptions::Add(CLI::App& app, const std::string& group) {
    app.add_option("--key", key, "16-byte key of the secure channel, 32 hex digits")
        ->check(HexValidator(16, true))
        ->type_name("HEX32")
        ->group(group);
    app.add_option("--iv", iv, "16-byte initial vector of the secure channel, 32 hex digits")
        ->check(HexValidator(16, true))
        ->type_name("HEX32")
        ->group(group);
    CLI::Option* key_file =
        app.add_option("--key-file", file,
                       "read the key and the initial vector from FILE: 64 hex digits, key first "
                       "(\"key =\", \"iv =\" labels and # comments allowed)")
            ->type_name("FILE")
            ->group(group);
    app.add_option("--key-env", env,
                   "read the key and the initial vector from the environment variable NAME, "
                   "written as in a key file")
        ->type_name("NAME")
        ->group(group);
    return key_file;
}

std::optional<Keys> KeyOptions::Resolve() const {
    // The booleans add up to 0..3; --key and --iv together count as a single source.
    const int sources = (!key.empty() || !iv.empty()) + !file.empty() + !env.empty();
    if (sources == 0) return std::nullopt;
    if (sources > 1) {
        throw Error(Cause::Usage, "give the key one way: --key with --iv, --key-file or --key-env");
    }
    if (!key.empty() || !iv.empty()) {
        if (key.empty() || iv.empty()) throw Error(Cause::Usage, "--key and --iv go together");
        Keys k;
        // The validator has already required 16 bytes, so kb and ib hold 16 bytes and the copies
        // stay inside the arrays.
        const ByteString kb = HexBytes(key).value_or(ByteString(16));
        const ByteString ib = HexBytes(iv).value_or(ByteString(16));
        std::copy(kb.begin(), kb.end(), k.key.begin());
        std::copy(ib.begin(), ib.end(), k.iv.begin());
        return k;
    }
    if (!file.empty()) {
        // Cleared so that strerror does not report an errno left over from an earlier call.
        errno = 0;
        std::ifstream in(file);
        if (!in) throw Error(Cause::Setup, "cannot read " + file + ": " + std::strerror(errno));
        std::stringstream text;
        text << in.rdbuf();
        auto k = KeysFromText(text.str());
        if (!k) throw Error(Cause::Setup, file + ": expected 64 hex digits (key, then IV)");
        return k;
    }
    // The variable's text uses the key-file format and goes through the same parser.
    const char* value = std::getenv(env.c_str());
    if (value == nullptr) throw Error(Cause::Setup, "environment variable " + env + " is not set");
    auto k = KeysFromText(value);
    if (!k) throw Error(Cause::Setup, env + ": expected 64 hex digits (key, then IV)");
    return k;
}

void AddServerOptions(CLI::App& app, ServerOptions& o) {
    app.add_option("--link", o.link, "also make PATH a symlink to the device (removed on exit)")
        ->type_name("PATH");
    app.add_option("--field", o.field, "place the field described in this JSON file (below)")
        ->type_name("FILE");
    o.keys.Add(app, "Secure channel");
    app.add_option("--address", o.address,
                   "answer addressed requests only for this address (4 hex digits)")
        ->check(HexValidator(2, false))
        ->type_name("HEX4");
    app.add_option("--pacing", o.pacing,
                   "write replies at this line speed in bit/s (0: as fast as possible)")
        ->transform(NumberValidator(0, 100'000'000))
        ->type_name("BPS");
    app.add_option("--faults", o.faults, "faults on the replies (LIST below)")->type_name("LIST");
    // The codes that the front ends share, from the command table.
    char shared[16];
    // The range shown in the help is built from the command table's codes, so it follows the
    // table.
    std::snprintf(shared, sizeof shared, "0x%02X..0x%02X",
                  protocol::Of(protocol::Op::V15693Inventory).code,
                  protocol::Of(protocol::Op::V15693LockOneBlock).code);
    app.add_option("--front-end", o.front_end,
                   "front end the shared codes " + std::string(shared) +
                       " start on; ISO 14443A commands and the HF inventory move it as a module "
                       "would")
        ->check(CLI::IsMember({FrontEndName(FrontEnd::Uhf), FrontEndName(FrontEnd::Iso14443A),
                               FrontEndName(FrontEnd::Iso15693)}))
        ->default_val("uhf");
    app.footer(std::string(kFieldHelp) + "\n" + FaultHelp());
}

void RunServer(const ServerOptions& o, bool json, const std::string& program) {
    // Resolved first, so a key error is thrown before the link is claimed or the module is
    // started.
    const std::optional<Keys> keys = o.keys.Resolve();

    // A link that another running server serves is not taken over.
    std::optional<LinkClaim> claim;
    if (!o.link.empty()) claim.emplace(o.link);

    // SIGINT, SIGTERM, SIGHUP and SIGUSR1 are taken through a descriptor: blocked here, before any
    // thread starts, so that no thread of the module takes them and the main thread waits for
    // them and for control requests without spinning.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ModuleSetup setup;
    setup.field = o.field;
    setup.keys = keys;
    if (!o.address.empty()) {
        // The validator required exactly 2 bytes, so a[0] and a[1] exist.
        const ByteString a = *HexBytes(o.address);
        setup.address = std::array<std::uint8_t, 2>{a[0], a[1]};
    }
    setup.faults = o.faults;
    setup.pacing = o.pacing;
    setup.front_end = *FrontEndNamed(o.front_end);
    const std::unique_ptr<StandardModule> made = MakeModule(setup);
    StandardModule& module = *made;
    // Started before the link is made and the path is printed, so the device exists by the time
    // anyone reads it.
    module.Start();

    if (!o.link.empty()) {
        struct stat st {};
        // Only an existing symlink is replaced. A regular file at PATH stays, symlink then fails,
        // and a Setup error is thrown.
        if (lstat(o.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(o.link.c_str());
        if (symlink(module.device_path().c_str(), o.link.c_str()) != 0) {
            throw Error(Cause::Setup, "cannot create " + o.link + ": " + std::strerror(errno));
        }
    }
    if (json) {
        nlohmann::json j = {{"device", module.device_path()}};
        if (!o.link.empty()) j["link"] = o.link;
        // endl flushes, so a script that reads the first line of a pipe gets the path right away.
        std::cout << j.dump() << std::endl;
    } else {
        std::cout << module.device_path() << std::endl;
    }
    std::cerr << program << ": virtual module on " << module.device_path()
              << (o.link.empty() ? "" : " (" + o.link + ")") << "; stop it with Ctrl-C"
              << std::endl;

    // Requests from another terminal: karvello -p DEVICE sim front-end|field ...
    ControlSocket control(module, module.device_path());
    // If signalfd fails, sfd is negative, the loop never runs and the server stops at once with
    // sig still 0.
    const int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    int sig = 0;
    while (sfd >= 0) {
        // control.fd() may be negative; the count passed to poll then limits polling to the signal
        // descriptor.
        pollfd fds[2] = {{sfd, POLLIN, 0}, {control.fd(), POLLIN, 0}};
        // A failed poll, for example one cut short by EINTR, just waits again.
        if (poll(fds, control.fd() >= 0 ? 2 : 1, -1) < 0) continue;
        // Control requests are served before signals, so both are handled when they arrive in the
        // same wake-up.
        if ((fds[1].revents & POLLIN) != 0) {
            std::string log;
            control.Serve(log);
            if (!log.empty()) std::cerr << program << ": " << log << std::endl;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        // A short read carries no signal number and is ignored.
        if (read(sfd, &info, sizeof info) != sizeof info) continue;
        sig = static_cast<int>(info.ssi_signo);
        // SIGINT, SIGTERM and SIGHUP end the loop; only SIGUSR1 keeps it running.
        if (sig != SIGUSR1) break;
        // A host restarts its keystreams each time it loads the key (each secure run of the
        // tool); SIGUSR1 makes the module do the same.
        if (keys) {
            // Without keys, SIGUSR1 is consumed and nothing else happens.
            LoadKeys(module, *keys);
            std::cerr << program << ": keystreams restarted" << std::endl;
        }
    }
    if (sfd >= 0) close(sfd);
    module.Stop();
    // The link goes with the server, unless it no longer leads to this server's device.
    std::error_code ec;
    // If read_symlink fails, ec is set and the empty path does not match the device, so the link
    // is kept.
    if (!o.link.empty() && std::filesystem::read_symlink(o.link, ec) == module.device_path()) {
        unlink(o.link.c_str());
    }
    std::cerr << program << ": virtual module stopped (" << strsignal(sig) << ")" << std::endl;
}

}  // namespace karvello::sim
