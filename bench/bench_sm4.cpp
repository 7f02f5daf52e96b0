// SM4 throughput against OpenSSL in the same run: block encryption against SM4-ECB, the
// keystream against SM4-OFB over frame-sized buffers. After the usual table a ratio per pair is
// printed (OpenSSL's time over ours: 1.0 or more means at least as fast).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "bench_reporter.h"
#include "secure/keystream.h"

namespace {

// A fixed key, shared by our SM4 code and OpenSSL, so that both sides of each pair do the same
// cipher work.
constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// The IV, used only by the keystream pair (our keystream and OpenSSL's SM4-OFB).
constexpr std::uint8_t kIv[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                  0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Total bytes is the iteration count times the bytes per pass, from which the table shows a rate:
// for example, 1000 passes over 1024 bytes give 1,024,000 bytes.
void SetThroughput(benchmark::State& state, int bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void EcbOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(n), 0x5A);
    std::uint32_t rk[32];
    // The key schedule is built once, outside the timed loop, so only the block encryption is
    // measured.
    sm4_setkey_enc(rk, kKey);
    for (auto _ : state) {
        // The buffer is encrypted in place, so each pass encrypts the previous pass's ciphertext;
        // n is always a multiple of the 16-byte block.
        sm4_crypt_ecb(rk, n, buf.data(), buf.data());
        // These two calls keep the compiler from dropping the in-place writes as unused.
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    SetThroughput(state, n);
}

// One EVP_EncryptUpdate per buffer on a context set up once, as a caller of OpenSSL would.
void RunEvp(benchmark::State& state, const EVP_CIPHER* cipher, const std::uint8_t* iv) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(n), 0x5A);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // If the context, the cipher or the padding setting is refused, the benchmark is marked
    // skipped, so its pair gets no ratio line.
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        state.SkipWithError("OpenSSL has no SM4 here");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    int out = 0;
    for (auto _ : state) {
        // The context is reused across passes, so the OFB stream keeps running from one pass to
        // the next rather than restarting at the IV.
        EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), n);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    SetThroughput(state, n);
}

void EcbOpenssl(benchmark::State& state) {
    RunEvp(state, EVP_sm4_ecb(), nullptr);
}
void OfbOpenssl(benchmark::State& state) {
    RunEvp(state, EVP_sm4_ofb(), kIv);
}

void KeystreamOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(n), 0x5A);
    // The keystream is set up with the same key and IV as the OpenSSL OFB run.
    karvello::KeystreamPairStorage storage;
    karvello::Keystream ks(storage.OutRefs());
    ks.Init(kKey, kIv);
    for (auto _ : state) {
        ks.Apply(buf.data(), buf.data(), n);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    SetThroughput(state, n);
}

// The console table, then OpenSSL's CPU time over ours for each "<x>/karvello/<n>" that has an
// "<x>/openssl/<n>" partner (the medians, with repetitions).
class RatioReporter : public karvello::bench::MedianReporter {
public:
    void Finalize() override {
        MedianReporter::Finalize();
        std::printf("\nratio (OpenSSL time / karvello time, >= 1.0 is the goal)\n");
        for (const std::string& name : Names()) {
            const auto at = name.find("/karvello/");
            if (at == std::string::npos) continue;
            std::string theirs = name;
            // The 10 characters of "/karvello/" are swapped for the partner's name:
            // "sm4-ecb/karvello/1024" becomes "sm4-ecb/openssl/1024".
            theirs.replace(at, 10, "/openssl/");
            const double ours = Cpu(name);
            const double other = Cpu(theirs);
            // A pair is skipped when the partner has no time (NaN), or when our time is not
            // positive, which also rules out a NaN.
            if (std::isnan(other) || !(ours > 0)) continue;
            // For example, if OpenSSL takes 2.0 us and ours takes 1.6 us, the line prints 1.25x.
            std::printf("  %-28s %5.2fx\n", name.c_str(), other / ours);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const int n : {16, 64, 1024}) {
        benchmark::RegisterBenchmark("sm4-ecb/karvello", EcbOurs)->Arg(n);
        benchmark::RegisterBenchmark("sm4-ecb/openssl", EcbOpenssl)->Arg(n);
    }
    // The keystream pair is run only at 16 and 1024 bytes.
    for (const int n : {16, 1024}) {
        benchmark::RegisterBenchmark("keystream-ofb/karvello", KeystreamOurs)->Arg(n);
        benchmark::RegisterBenchmark("keystream-ofb/openssl", OfbOpenssl)->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Our reporter replaces the default one, so the ratio lines follow the usual table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
