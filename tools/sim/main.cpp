// karvello-sim: runs the virtual reader module on a pseudo-terminal until interrupted.
//
//   karvello-sim [--link PATH] [--key HEX32 --iv HEX32] [--address HEX4] [--pacing BPS]
//   karvello-sim --help | --version
//
// Prints the device path to open on standard output (one line), optionally makes PATH a
// symlink to it, and answers frames until SIGINT or SIGTERM; the symlink is removed on exit.
// (A background job of a non-interactive shell starts with SIGINT ignored and keeps it so:
// stop it with SIGTERM.)
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Karvello_API2.h"  // the version macros only: the module does not use the library
#include "sim/standard_module.h"

namespace {

void Usage(std::FILE* to) {
    std::fputs(
        "usage: karvello-sim [--link PATH] [--key HEX32 --iv HEX32] [--address HEX4] "
        "[--pacing BPS]\n"
        "  Runs a virtual reader module on a pseudo-terminal and prints the device to open.\n"
        "  --link PATH      also make PATH a symlink to the device (removed on exit)\n"
        "  --key, --iv      16-byte key and initial vector of the secure channel, in hex\n"
        "  --address HEX4   answer addressed requests only for this reader address\n"
        "  --pacing BPS     write replies at this line speed (bit/s), 0 = as fast as possible\n"
        "  --version        print the version and exit\n",
        to);
}

std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& s, std::size_t bytes) {
    if (s.size() != bytes * 2) return std::nullopt;
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned v = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = s[2 * i + j];
            unsigned d = 0;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            v = v * 16 + d;
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "karvello-sim: %s\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string link;
    std::optional<std::vector<std::uint8_t>> key, iv, address;
    unsigned pacing = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("karvello-sim " KARVELLO_VERSION_STRING);
            return 0;
        }
        if (i + 1 >= argc) {
            Usage(stderr);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--link") {
            link = value;
        } else if (arg == "--key") {
            if (!(key = ParseHex(value, 16))) return Fail("--key needs 32 hex digits");
        } else if (arg == "--iv") {
            if (!(iv = ParseHex(value, 16))) return Fail("--iv needs 32 hex digits");
        } else if (arg == "--address") {
            if (!(address = ParseHex(value, 2))) return Fail("--address needs 4 hex digits");
        } else if (arg == "--pacing") {
            char* end = nullptr;
            errno = 0;
            const unsigned long v = std::strtoul(value.c_str(), &end, 10);
            if (errno != 0 || *end != '\0' || v > 100'000'000UL) return Fail("bad --pacing");
            pacing = static_cast<unsigned>(v);
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (key.has_value() != iv.has_value()) return Fail("--key and --iv go together");

    // The signals are taken through a descriptor; blocked before the service thread starts so
    // that it inherits the mask and the main thread alone receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return Fail("cannot block signals");
    const int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (sfd < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));

    try {
        // The full model of the reader: registers, tags, cards, security unit, firmware update.
        karvello::sim::StandardModule full;
        karvello::sim::VirtualModule& module = full.module();
        if (key) {
            module.SetKey(std::span<const std::uint8_t, 16>(key->data(), 16),
                          std::span<const std::uint8_t, 16>(iv->data(), 16));
        }
        if (address) module.SetAddress(std::array<std::uint8_t, 2>{(*address)[0], (*address)[1]});
        module.SetPacing(pacing);
        module.Start();

        if (!link.empty()) {
            struct stat st {};
            if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
            if (symlink(module.device_path().c_str(), link.c_str()) != 0) {
                return Fail("cannot create " + link + ": " + std::strerror(errno));
            }
        }
        std::cout << module.device_path() << std::endl;

        signalfd_siginfo si{};
        while (read(sfd, &si, sizeof si) < 0 && errno == EINTR) {
        }
        module.Stop();
        if (!link.empty()) unlink(link.c_str());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    close(sfd);
    return 0;
}
