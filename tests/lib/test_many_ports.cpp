// Several ports at once, one thread per port, each with its own virtual module: the library
// keeps no port state, so plain traffic on different ports needs no coordination at all. Secure
// traffic shares the process-wide keystreams, so (as the public header asks) the threads
// serialise it: under one lock a thread loads the key on both sides and makes its secure call.
// Built with ThreadSanitizer (the tsan preset) this shows the library free of data races when
// used by that contract.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "sim/standard_module.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPorts = 4;
constexpr int kRounds = 60;

std::mutex g_secure;  // all secure traffic of the process

struct PortResult {
    int calls = 0;
    int failures = 0;
    std::string first_failure;
};

void Fail(PortResult& r, const std::string& what) {
    if (r.failures++ == 0) r.first_failure = what;
}

// Waits until the module has written everything it will (no frame for 20 ms). After a plain
// stop: the stop takes its answers off the line, but with four modules on two cores (slower
// still under a sanitizer) an answer may come later than the stop waits for it, and the
// secure call that follows does not flush the line.
void Quiesce(karvello::sim::VirtualModule& m) {
    std::uint64_t sent = m.stats().frames_sent;
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::uint64_t now = m.stats().frames_sent;
        if (now == sent) return;
        sent = now;
    }
}

void RunPort(karvello::sim::StandardModule& sim, int index, PortResult& r) {
    int fd = -1;
    if (UhfOpenPort(&fd, sim.device_path().c_str(), 3) != 1) {
        Fail(r, "open");
        return;
    }
    const unsigned char address[2] = {0x00, static_cast<unsigned char>(index)};
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
    for (int i = 0; i < 16; ++i) {
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index * 16 + i);
        iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xF0 - i);
    }
    unsigned char payload[FRAME_BUFFER_SIZE];
    int length = 0;
    unsigned char status = 0;
    for (int round = 0; round < kRounds; ++round) {
        const unsigned char flag = (round % 2) != 0 ? 0x40 : 0x00;
        const auto power = static_cast<unsigned char>(5 + (index * 7 + round) % 29);
        ++r.calls;
        if (UhfSetPower(fd, address, power, &status, flag) != 1) Fail(r, "set power");
        ++r.calls;
        if (UhfGetPower(fd, address, payload, &length, &status, flag) != 1 || payload[0] != power) {
            Fail(r, "get power");
        }
        ++r.calls;
        if (UhfInventorySingleTagOnce(fd, address, payload, &length, &status, flag) != 1) {
            Fail(r, "inventory");
        }
        if (round % 10 == 0) {
            // A loop of this port's module while the other ports go on with theirs.
            ++r.calls;
            if (UhfStartInventoryLoop(fd, address, 0x01, &status, flag) != 1) Fail(r, "loop start");
            for (int k = 0; k < 3; ++k) {
                ++r.calls;
                if (UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag) != 1) {
                    Fail(r, "loop frame");
                }
            }
            ++r.calls;
            sim.module().ClearRequests();
            if (UhfStopOperation(fd, address, &status, flag) != 1) Fail(r, "stop");
            if (!sim.module().WaitForRequests(2, 2s)) Fail(r, "stop requests");
            Quiesce(sim.module());
            UhfClearBuffer(fd, 0);
        }
        if (round % 5 == 0) {
            const std::lock_guard lock(g_secure);
            sim.module().SetKey(key, iv);
            UhfInitSafeKey(key.data(), iv.data());
            ++r.calls;
            if (UhfGetRlmInfo(fd, address, payload, &length, &status,
                              static_cast<unsigned char>(0x80 | flag)) != 1) {
                Fail(r, "secure rlm info");
            }
        }
    }
    UhfClosePort(fd);
}

TEST(ManyPorts, IndependentPortsOnThreads) {
    std::vector<std::unique_ptr<karvello::sim::StandardModule>> modules;
    for (int i = 0; i < kPorts; ++i) {
        modules.push_back(std::make_unique<karvello::sim::StandardModule>());
        modules.back()->uhf().Place(
            karvello::sim::Tag::Make({0xE2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, static_cast<std::uint8_t>(i)}));
        modules.back()->uhf().SetLoopPeriod(2ms);
        modules.back()->Start();
    }
    std::vector<PortResult> results(kPorts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPorts; ++i) {
        threads.emplace_back(RunPort, std::ref(*modules[static_cast<std::size_t>(i)]), i,
                             std::ref(results[static_cast<std::size_t>(i)]));
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kPorts; ++i) {
        const PortResult& r = results[static_cast<std::size_t>(i)];
        EXPECT_GT(r.calls, kRounds * 3);
        EXPECT_EQ(r.failures, 0) << "port " << i << ": first failure: " << r.first_failure;
    }
    for (auto& m : modules) m->Stop();
}

}  // namespace
