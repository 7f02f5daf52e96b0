/*
 * Opens the port that a run talks to. GlobalOptions::Add binds the port, channel, output and
 * virtual-module options. Session's constructor checks them together, and then picks a real serial
 * device or starts the in-process virtual module on a pseudo-terminal. It then opens an optional
 * trace, loads the keys into the library, and claims the port with link::ClaimPort. The destructor
 * releases the claim and then stops the module. The throw helpers turn refused or failed opens
 * into Failures with exit 3, adding hints such as the device node's owner and mode.
 */
#include "session.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Karvello_API2.h"
#include "karvello/device.h"
#include "options.h"
#include "output.h"
#include "signals.h"
#include "sim/standard_module.h"
#include "trace.h"

namespace karvello::cli {

namespace {

std::string NodeOwner(const struct stat& st) {
    // Where a lookup finds nothing, the numeric id is used instead, so the result may read
    // "root:dialout" or "0:20".
    const passwd* pw = getpwuid(st.st_uid);
    const group* gr = getgrgid(st.st_gid);
    return (pw != nullptr ? std::string(pw->pw_name) : std::to_string(st.st_uid)) + ":" +
           (gr != nullptr ? std::string(gr->gr_name) : std::to_string(st.st_gid));
}

std::string ModeString(mode_t mode) {
    std::string s = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char* rwx = "rwxrwxrwx";
    // Bits are tested from 0400 down to 0001 in rwx order; a character node with mode 0660 gives
    // "crw-rw----".
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) != 0 ? rwx[i] : '-';
    return s;
}

std::string KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    // This is only called for nodes that are not character devices, so "not a device" covers the
    // remaining kinds.
    return "not a device";
}

bool Blank(const std::string& s) {
    // True for an empty string and for one made only of blanks and line ends.
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

void KeyOptions::Add(CLI::App& app, const std::string& group) {
    // The key-file option is marked as an input, so --trace refuses to write over it.
    InputFile(sim::KeyOptions::Add(app, group));
}

std::optional<Keys> KeyOptions::Resolve() const {
    return FromSim([this] { return sim::KeyOptions::Resolve(); });
}

void GlobalOptions::Add(CLI::App& app) {
    const std::string port_group = "Port";
    app.add_option("-p,--port", port,
                   "serial device of the reader, e.g. /dev/ttyUSB0 (karvello ports lists them); "
                   "default: $KARVELLO_PORT. Without either, the virtual module runs in this "
                   "process")
        ->each([this](const std::string&) { port_given = true; })
        ->type_name("PATH")
        ->group(port_group);
    app.add_flag("--virtual", virtual_module,
                 "use the virtual module in this process, even when KARVELLO_PORT is set")
        ->group(port_group);
    // Only the four speeds that SpeedCode maps are accepted.
    app.add_option("-b,--baud", baud, "line speed in bit/s")
        ->check(CLI::IsMember({9600, 19200, 57600, 115200}))
        ->default_val(115200)
        ->group(port_group);
    app.add_option("-a,--address", address,
                   "reader address, 4 hex digits: carried in every frame (FLAG_ADDRESS)")
        ->check(HexBytes(2))
        ->type_name("HEX4")
        ->group(port_group);
    app.add_flag("-s,--secure", secure,
                 "encipher every frame with the SM4 keystreams (FLAG_SECURE); needs a key. Each "
                 "run starts the keystreams afresh, so the module must start its own with the "
                 "same key at the same point (karvello sim: send it SIGUSR1 between runs)")
        ->group(port_group);
    keys.Add(app, port_group);
    app.add_flag("--json", json,
                 "machine-readable output: one JSON object per result; a loop writes one per "
                 "read as it arrives, then its summary")
        ->group("Output");
    app.add_option("--trace", trace,
                   "write every frame sent and received, with the time, to FILE (the library's "
                   "frame log); karvello decode FILE explains it. An existing file is refused "
                   "(see --force), and so is a file the command reads")
        ->type_name("FILE")
        ->group("Output");
    app.add_flag("--force", force, "let --trace overwrite an existing file")->group("Output");
    InputFile(app.add_option(
                     "--sim-field", field,
                     "virtual module only: place the field described in this JSON file instead of "
                     "the default tags (format: karvello sim --help)")
                  ->type_name("FILE")
                  ->group("Virtual module"));
    app.add_option("--sim-faults", faults,
                   "virtual module only: faults on its replies (LIST as in karvello sim --help)")
        ->type_name("LIST")
        ->group("Virtual module");
    app.add_option("--sim-pacing", pacing,
                   "virtual module only: write its replies at this line speed in bit/s, as a UART "
                   "would (0: as fast as possible)")
        ->transform(Number(0, 100'000'000))
        ->type_name("BPS")
        ->group("Virtual module");
}

// Maps a line speed to the code that ClaimPort takes: 9600→0, 19200→1, 57600→2, 115200→3.
int SpeedCode(int baud) {
    switch (baud) {
        case 9600:
            return 0;
        case 19200:
            return 1;
        case 57600:
            return 2;
        case 115200:
            return 3;
        default:
            return -1;
    }
}

void ThrowClaimFailure(const std::string& path, const link::ClaimRefusal& why) {
    // The controlling-terminal case is checked first. Its message names the session id and, when
    // known, the holder's name.
    if (why.controlling_terminal) {
        std::string who = "session " + std::to_string(why.session);
        if (!why.holder_name.empty()) who += " (" + why.holder_name + ")";
        throw Failure(kExitSetup,
                      "refusing " + path + ": it is the controlling terminal of " + who +
                          ", a login's terminal and not a reader; nothing was written to it",
                      {"check --port (or KARVELLO_PORT): a stale --link of a karvello sim that "
                       "was killed may now name another program's terminal"});
    }
    // EBUSY means another process holds the port.
    if (why.error == EBUSY) {
        throw Failure(kExitSetup,
                      path + " is in use: " + link::DescribeHolder(why) + "; it was not touched",
                      {"end that program first; to run several commands on one port use -c "
                       "\"CMD; CMD\", --script FILE or karvello shell"});
    }
    // Any other error is reported as a plain open failure.
    ThrowOpenFailure(path, why.error);
}

void ThrowOpenFailure(const std::string& path, int err) {
    std::vector<std::string> hints;
    if (err == EACCES || err == EPERM) {
        struct stat st {};
        // When stat fails, the owner-and-mode hint is left out and the remaining hints are still
        // given.
        if (stat(path.c_str(), &st) == 0) {
            hints.push_back(path + " is owned by " + NodeOwner(st) + " with mode " +
                            ModeString(st.st_mode));
        }
#if defined(__ANDROID__)
        hints.push_back(
            "on Android the SELinux policy must let this process use the device: look for "
            "\"avc: denied\" in logcat, and check the node's owner and mode");
#else
        hints.push_back(
            "serial devices usually belong to the dialout group: sudo usermod -aG dialout $USER, "
            "then log in again (or give the node a suitable mode with a udev rule)");
        hints.push_back(
            "on Android, the SELinux policy must also allow the device (look for \"avc: denied\" "
            "in logcat)");
#endif
    } else if (err == ENOENT) {
        hints.push_back("check the device name (ls /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*)");
    }
    // Example: "cannot open /dev/ttyUSB0: Permission denied", followed by the hints on their own
    // lines.
    throw Failure(kExitSetup, "cannot open " + path + ": " + std::strerror(err), std::move(hints));
}

// Order: --virtual wins, and conflicts with an explicit --port. Next comes --port, then
// KARVELLO_PORT. nullopt means the virtual module.
std::optional<std::string> ResolvePort(const GlobalOptions& options) {
    if (options.virtual_module) {
        if (options.port_given) {
            throw Failure(kExitUsage, "--port and --virtual exclude each other: give one");
        }
        return std::nullopt;
    }
    const std::vector<std::string> hints = {
        "give the reader's serial device (karvello ports lists them), or --virtual for the "
        "virtual module"};
    if (options.port_given) {
        if (Blank(options.port)) throw Failure(kExitUsage, "--port is empty", hints);
        return options.port;
    }
    if (const char* env = std::getenv("KARVELLO_PORT")) {
        // A set but blank variable is refused, rather than silently falling back to the virtual
        // module.
        if (Blank(env)) {
            throw Failure(kExitUsage, "KARVELLO_PORT is set but empty",
                          {hints[0] + "; or unset KARVELLO_PORT"});
        }
        return std::string(env);
    }
    return std::nullopt;
}

void RequireSerialDevice(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed passes here, and the open failure is left for ClaimPort to
    // report.
    if (stat(path.c_str(), &st) != 0) return;
    const std::vector<std::string> hints = {
        "a reader's port is a serial device such as /dev/ttyUSB0 or /dev/ttyS1 (karvello ports "
        "lists them)"};
    if (!S_ISCHR(st.st_mode)) {
        throw Failure(kExitSetup,
                      "refusing " + path + ": it is " + KindOf(st.st_mode) +
                          ", not a serial device; it was not opened and is unchanged",
                      hints);
    }
    // Whether the node is a serial port or terminal is judged by IsSerialTerminal from its device
    // number, st_rdev.
    if (!IsSerialTerminal(st.st_rdev)) {
        throw Failure(kExitSetup,
                      "refusing " + path +
                          ": it is a character device but not a serial port or terminal; it was "
                          "not opened",
                      hints);
    }
}

Session::Session(const GlobalOptions& options) : json_(options.json) {
    if (!options.address.empty()) {
        // The address already passed HexBytes(2), so a holds exactly two bytes.
        const ByteString a = HexValue(options.address);
        address_ = {a[0], a[1]};
        flag_ |= FLAG_ADDRESS;
    }
    const std::optional<Keys> keys = options.keys.Resolve();
    // A key and --secure must come together; either one alone is a usage error.
    if (options.secure && !keys) {
        throw Failure(kExitUsage, "--secure needs a key: --key and --iv, --key-file or --key-env");
    }
    if (keys && !options.secure) {
        throw Failure(kExitUsage, "a key was given without --secure");
    }

    const std::optional<std::string> port = ResolvePort(options);
    std::string path = port.value_or("");
    // Without a port, the virtual module gets the same keys and address, so both ends of the
    // channel agree.
    if (!port) {
        sim::ModuleSetup setup;
        setup.field = options.field;
        setup.keys = keys;
        if (!options.address.empty()) setup.address = address_;
        setup.faults = options.faults;
        setup.pacing = options.pacing;
        module_ = FromSim([&] { return sim::MakeModule(setup); });
        module_->Start();
        // The pseudo-terminal's path replaces the empty path, so the rest of the constructor
        // treats both cases alike.
        path = module_->device_path();
        // Standard error is used, so standard output stays free for results.
        std::cerr << (options.virtual_module ? "karvello: using the virtual module on "
                                             : "karvello: no --port given; using the virtual "
                                               "module on ")
                  << path << std::endl;
    } else if (!options.field.empty() || !options.faults.empty() || options.pacing != 0) {
        throw Failure(kExitUsage,
                      "--sim-field, --sim-faults and --sim-pacing are for the virtual "
                      "module; drop --port (or use --virtual) to use it");
    } else {
        RequireSerialDevice(path);
    }

    if (!options.trace.empty()) {
        // The trace gets every file this run reads, including the real port, so it can refuse to
        // write over any of them. force is passed on with them.
        std::vector<std::string> inputs = NotedInputs();
        if (!options.keys.file.empty()) inputs.push_back(options.keys.file);
        if (!options.field.empty()) inputs.push_back(options.field);
        if (port) inputs.push_back(*port);
        trace_ =
            std::make_unique<Trace>(options.trace,
                                    "karvello trace of " + path +
                                        (keys ? " (secure channel)" : "") + ", started " + UtcNow(),
                                    inputs, options.force);
        if (keys) trace_->SetKeys(*keys);
    }
    if (keys) {
        // The keystreams are set from the key and IV anew in every Session, which is why the
        // module must restart its own between runs.
        UhfInitSafeKey(keys->key.data(), keys->iv.data());
        flag_ |= FLAG_SECURE;
    }
    link::ClaimRefusal why;
    // The port is claimed after the trace and the keys are set up, and a refusal is turned into a
    // Failure by ThrowClaimFailure.
    if (!link::ClaimPort(path.c_str(), static_cast<unsigned>(SpeedCode(options.baud)), &claim_,
                         &why)) {
        ThrowClaimFailure(path, why);
    }
    // Only a real port can have a loop left running; the virtual module was just started.
    if (port) StopLeftLoop(path);
}

void Session::StopLeftLoop(const std::string& path) {
    // A module that was asked for nothing is quiet; one that sends anyway runs a loop that a
    // process killed before it could stop it left behind, and its frames would be taken for the
    // replies of this run's requests.
    pollfd p{claim_.fd, POLLIN, 0};
    // The constructor returns unless a byte arrives within kQuietMs.
    if (poll(&p, 1, kQuietMs) != 1 || (p.revents & POLLIN) == 0) return;
    unsigned char status = 0xFF;
    // The stop's result is not checked. Clearing the buffer then drops the loop frames already
    // received.
    UhfStopOperation(claim_.fd, address_.data(), &status, flag_);
    UhfClearBuffer(claim_.fd, 0);
    std::cerr << "karvello: the module on " << path
              << " was running a loop that an earlier process left behind; it was stopped"
              << std::endl;
}

Session::~Session() {
    // The claim is released before the virtual module is stopped.
    link::ReleasePort(&claim_);
    if (module_) module_->Stop();
}

void Session::CheckTrace() const {
    if (trace_) trace_->Check();
}

void RequireChosenModule(const GlobalOptions& options, const std::string& what) {
    // This passes for --virtual or a port that resolves. The implicit fallback to the virtual
    // module, with no --port and no KARVELLO_PORT, is refused for commands that change a tag or
    // the module. ResolvePort may itself throw its usage errors.
    if (options.virtual_module || ResolvePort(options)) return;
    throw Failure(kExitUsage,
                  what +
                      " changes a tag or the module, and no port was given (no --port, no "
                      "KARVELLO_PORT): nothing was done",
                  {"give the reader's port with -p PATH (or set KARVELLO_PORT), or --virtual to "
                   "act on the virtual module in this process"});
}

}  // namespace karvello::cli
