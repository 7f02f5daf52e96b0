// The secure channel's throughput against OpenSSL's SM4-OFB, with the same I/O on both sides so
// that the ratio is about enciphering:
//   send:    SendCommandSafe of an n-byte frame to /dev/null, against EVP_EncryptUpdate (SM4-OFB)
//            of the same frame and one write of it to /dev/null;
//   receive: ReceiveCommandSafe of n-byte frames from a file of enciphered frames, against the
//            same wait and reads (head and header, then the rest) deciphered with
//            EVP_DecryptUpdate (SM4-OFB) and checked with the same CRC-16.
// The ratio is OpenSSL's time over ours: 1.0 or more means at least as fast.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "bench_reporter.h"
#include "bench_support.h"
#include "link/crc.h"
#include "link/frame.h"
#include "secure/keystream.h"

namespace {

using namespace karvello::bench;

constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
constexpr int kFramesPerFile = 256;

Figures g_figures;

// A plain frame of n bytes (code 0x22, status 0, data filling the rest).
std::vector<std::uint8_t> PlainFrame(int n) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(n - 7), 0x5A);
    std::vector<std::uint8_t> frame(FRAME_BUFFER_SIZE);
    const int size = karvello::BuildFrame(frame.data(), nullptr, 0x22,
                                          {0x00, karvello::Bytes(data.data(), n - 7)});
    frame.resize(static_cast<std::size_t>(size));
    return frame;
}

int DevNull() {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("/dev/null");
    return fd;
}

EVP_CIPHER_CTX* OfbContext(bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_sm4_ofb(), nullptr, kKey, kIv)
                           : EVP_DecryptInit_ex(ctx, EVP_sm4_ofb(), nullptr, kKey, kIv);
    if (ctx == nullptr || ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void SendOurs(benchmark::State& state) {
    const auto frame = PlainFrame(static_cast<int>(state.range(0)));
    const int fd = DevNull();
    UhfInitSafeKey(kKey, kIv);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SendCommandSafe(fd, frame.data(), static_cast<int>(frame.size())));
    }
    close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void SendOpenssl(benchmark::State& state) {
    const auto frame = PlainFrame(static_cast<int>(state.range(0)));
    const int fd = DevNull();
    EVP_CIPHER_CTX* ctx = OfbContext(true);
    if (ctx == nullptr) {
        state.SkipWithError("OpenSSL has no SM4 here");
        close(fd);
        return;
    }
    std::uint8_t wire[FRAME_BUFFER_SIZE];
    int out = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, wire, &out, frame.data(), static_cast<int>(frame.size()));
        benchmark::DoNotOptimize(write(fd, wire, frame.size()));
    }
    EVP_CIPHER_CTX_free(ctx);
    close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A file holding kFramesPerFile frames of n bytes, enciphered as the module would send them
// on a channel started from kKey and kIv.
int EncipheredFrames(int n) {
    const auto frame = PlainFrame(n);
    std::vector<std::uint8_t> all;
    for (int i = 0; i < kFramesPerFile; ++i) all.insert(all.end(), frame.begin(), frame.end());
    karvello::KeystreamPairStorage storage;
    karvello::Keystream module_out(storage.OutRefs());
    module_out.Init(kKey, kIv);
    module_out.Apply(all.data(), all.data(), static_cast<int>(all.size()));
    const int fd = memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0 || write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
        throw std::runtime_error("memfd");
    }
    return fd;
}

void ReceiveOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int fd = EncipheredFrames(n);
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    int len = 0;
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            // Back to the first frame, and both streams back to their start.
            state.PauseTiming();
            lseek(fd, 0, SEEK_SET);
            UhfInitSafeKey(kKey, kIv);
            left = kFramesPerFile;
            state.ResumeTiming();
        }
        if (ReceiveCommandSafe(fd, frame, &len, 1000) != 1 || len != n) {
            state.SkipWithError("frame not received");
            break;
        }
        --left;
    }
    close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void ReceiveOpenssl(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int fd = EncipheredFrames(n);
    std::uint8_t wire[FRAME_BUFFER_SIZE];
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    EVP_CIPHER_CTX* ctx = nullptr;
    int left = 0;
    int out = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            lseek(fd, 0, SEEK_SET);
            EVP_CIPHER_CTX_free(ctx);
            ctx = OfbContext(false);
            left = kFramesPerFile;
            state.ResumeTiming();
            if (ctx == nullptr) {
                state.SkipWithError("OpenSSL has no SM4 here");
                break;
            }
        }
        // The same system calls as the receiver: wait, head and header, then the rest.
        pollfd p{fd, POLLIN, 0};
        benchmark::DoNotOptimize(poll(&p, 1, 1000));
        if (read(fd, wire, 3) != 3) break;
        EVP_DecryptUpdate(ctx, frame, &out, wire, 3);
        const int last = karvello::LastIndex(frame[1], frame[2]);
        if (!karvello::HeaderAcceptable(frame[1], frame[2])) break;
        if (read(fd, wire + 3, static_cast<std::size_t>(last - 2)) != last - 2) break;
        EVP_DecryptUpdate(ctx, frame + 3, &out, wire + 3, last - 2);
        const std::uint16_t crc = karvello::Crc16(frame, static_cast<std::size_t>(last - 1));
        if (frame[last - 1] != (crc >> 8) || frame[last] != (crc & 0xFF)) {
            state.SkipWithError("trailer mismatch");
            break;
        }
        --left;
    }
    EVP_CIPHER_CTX_free(ctx);
    close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    std::vector<char*> args(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.001";
    if (opt.smoke) args.push_back(min_time.data());
    int n = static_cast<int>(args.size());
    const std::vector<int> sizes = {32, 1024};
    // Each pair alternates ours and theirs, repeated, and the medians are compared: at small
    // sizes the system calls are most of the time and a single run is at the mercy of noise.
    const int repetitions = opt.smoke ? 1 : 5;
    for (const int size : sizes) {
        benchmark::RegisterBenchmark("send/karvello", SendOurs)
            ->Arg(size)
            ->Repetitions(repetitions);
        benchmark::RegisterBenchmark("send/openssl", SendOpenssl)
            ->Arg(size)
            ->Repetitions(repetitions);
        benchmark::RegisterBenchmark("receive/karvello", ReceiveOurs)
            ->Arg(size)
            ->Repetitions(repetitions);
        benchmark::RegisterBenchmark("receive/openssl", ReceiveOpenssl)
            ->Arg(size)
            ->Repetitions(repetitions);
    }
    benchmark::Initialize(&n, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    for (const char* dir : {"send", "receive"}) {
        for (const int size : sizes) {
            // Appended rather than "/" + ...: GCC 12 at -O3 reports a false overlap (-Wrestrict)
            // for a literal plus a temporary string.
            std::string suffix = "/";
            suffix += std::to_string(size);
            const double ours = reporter.Cpu(std::string(dir) + "/karvello" + suffix);
            const double theirs = reporter.Cpu(std::string(dir) + "/openssl" + suffix);
            const double ratio = theirs / ours;
            const std::string fn =
                std::string(dir) == "send" ? "SendCommandSafe" : "ReceiveCommandSafe";
            g_figures.Add({std::string("secure.") + dir + "." + std::to_string(size),
                           fn + ", " + std::to_string(size) + "-byte frames", size / ours / 1e6,
                           "MB/s", "same I/O with OpenSSL SM4-OFB (MB/s)", size / theirs / 1e6,
                           ratio, ">= 1.0x", ratio >= 1.0 ? 1 : 0,
                           "ratio: OpenSSL's time / ours; CPU time, median of 5"});
        }
    }
    return g_figures.Write(opt.figures, "bench_secure") ? 0 : 1;
}
