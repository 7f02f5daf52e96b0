// `karvello sim` and karvello-sim: the complete virtual module as a server on a pseudo-terminal,
// for apps and tools to be developed against.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "options.h"
#include "sim/standard_module.h"
#include "sim_control.h"
#include "sim_server.h"
#include "virtual_reader.h"

namespace karvello::cli {

namespace {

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

}  // namespace

void AddSimOptions(CLI::App& app, SimOptions& o) {
    app.add_option("--link", o.link, "also make PATH a symlink to the device (removed on exit)")
        ->type_name("PATH");
    app.add_option("--field", o.field, "place the field described in this JSON file (below)")
        ->type_name("FILE");
    o.keys.Add(app, "Secure channel");
    app.add_option("--address", o.address,
                   "answer addressed requests only for this address (4 hex digits)")
        ->check(HexBytes(2))
        ->type_name("HEX4");
    app.add_option("--pacing", o.pacing,
                   "write replies at this line speed in bit/s (0: as fast as possible)")
        ->transform(Number(0, 100'000'000))
        ->type_name("BPS");
    app.add_option("--faults", o.faults, "faults on the replies (LIST below)")->type_name("LIST");
    app.add_option("--front-end", o.front_end,
                   "front end the shared codes {V15693Inventory}..{V15693LockOneBlock} start on; "
                   "ISO 14443A commands and the "
                   "HF inventory move it as a module would")
        ->check(CLI::IsMember({"uhf", "14443a", "15693"}))
        ->default_val("uhf");
    app.footer(std::string(kFieldHelp) + "\n" + kFaultHelp);
}

const char* const kSimDescription =
    "Run the virtual module as a server on a pseudo-terminal until SIGINT, SIGTERM or SIGHUP. "
    "Prints "
    "the device to open (first line of standard output); open it with --port, from an app "
    "or another tool. SIGUSR1 restarts the secure channel's keystreams from the key, as a "
    "host does each time it loads the key";

void AddSimCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<SimOptions>();
    CLI::App* sim = app.add_subcommand("sim", kSimDescription);
    AddSimOptions(*sim, *o);
    sim->require_subcommand(0, 1);
    AddSimControlCommands(*sim, ctx);
    sim->callback([&ctx, o, sim] {
        if (!sim->get_subcommands().empty()) return;  // a request to a running server
        if (ctx.session != nullptr) throw Failure(kExitUsage, "sim does not run inside a session");
        if (ctx.global.port_given) {
            throw Failure(
                kExitUsage,
                "sim runs the virtual module itself; --port is for the other subcommands");
        }
        RunSimServer(*o, ctx.global.json, "karvello");
    });
}

void RunSimServer(const SimOptions& o, bool json, const std::string& program) {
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

    sim::StandardModule module;
    if (o.field.empty()) {
        PlaceDefaultField(module);
    } else {
        LoadField(module, o.field);
    }
    ConfigureModule(module, keys, o.address);
    if (!o.faults.empty()) ApplyFaults(module.module(), o.faults);
    module.module().SetPacing(o.pacing);
    module.module().SetFrontEnd(o.front_end == "14443a"  ? sim::FrontEnd::Iso14443A
                                : o.front_end == "15693" ? sim::FrontEnd::Iso15693
                                                         : sim::FrontEnd::Uhf);
    module.Start();

    if (!o.link.empty()) {
        struct stat st {};
        if (lstat(o.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(o.link.c_str());
        if (symlink(module.device_path().c_str(), o.link.c_str()) != 0) {
            throw Failure(kExitSetup, "cannot create " + o.link + ": " + std::strerror(errno));
        }
    }
    if (json) {
        Json j = {{"device", module.device_path()}};
        if (!o.link.empty()) j["link"] = o.link;
        std::cout << j.dump() << std::endl;
    } else {
        std::cout << module.device_path() << std::endl;
    }
    std::cerr << program << ": virtual module on " << module.device_path()
              << (o.link.empty() ? "" : " (" + o.link + ")") << "; stop it with Ctrl-C"
              << std::endl;

    // Requests from another terminal: karvello -p DEVICE sim front-end|field ...
    SimControl control(module, module.device_path());
    const int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    int sig = 0;
    while (sfd >= 0) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {control.fd(), POLLIN, 0}};
        if (poll(fds, control.fd() >= 0 ? 2 : 1, -1) < 0) continue;
        if ((fds[1].revents & POLLIN) != 0) {
            std::string log;
            control.Serve(log);
            if (!log.empty()) std::cerr << program << ": " << log << std::endl;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (read(sfd, &info, sizeof info) != sizeof info) continue;
        sig = static_cast<int>(info.ssi_signo);
        if (sig != SIGUSR1) break;
        // A host restarts its keystreams each time it loads the key (each secure run of the
        // tool); SIGUSR1 makes the module do the same.
        if (keys) {
            ConfigureModule(module, keys, {});
            std::cerr << program << ": keystreams restarted" << std::endl;
        }
    }
    if (sfd >= 0) close(sfd);
    module.Stop();
    // The link goes with the server, unless it no longer leads to this server's device.
    std::error_code ec;
    if (!o.link.empty() && std::filesystem::read_symlink(o.link, ec) == module.device_path()) {
        unlink(o.link.c_str());
    }
    std::cerr << program << ": virtual module stopped (" << strsignal(sig) << ")" << std::endl;
}

}  // namespace karvello::cli
