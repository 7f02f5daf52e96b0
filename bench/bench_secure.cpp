// The secure channel's throughput against OpenSSL's SM4-OFB, with the same I/O on both sides so
// that the ratio is about enciphering:
//   send:    SendCommandSafe of an n-byte frame to /dev/null, against EVP_EncryptUpdate (SM4-OFB)
//            of the same frame and one write of it to /dev/null;
//   receive: ReceiveCommandSafe of n-byte frames from a file of enciphered frames, against a
//            receiver that waits before each frame and reads the shortest frame (head and header
//            within it), then the rest, deciphered with EVP_DecryptUpdate (SM4-OFB) and checked
//            with the same CRC-16. Ours finds the frames waiting and reads without the wait.
// The ratio is OpenSSL's time over ours: 1.0 or more means at least as fast. The same I/O
// without any cipher is measured too: what is left of each side's time without it is the
// enciphering (and framing) alone, and tells how much of a small frame's time the system calls
// take.
//
// At small frames a few percent decide, and the machine's load drifts by more than that within
// a second: the variants therefore take turns in short blocks of frames (the order rotating from
// round to round), each block timed by the thread's CPU clock, and each side is the median of
// its blocks.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Karvello_API2.h"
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

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) throw std::runtime_error("cannot open a file for the benchmark");
    }
    ~Fd() { close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class OfbContext {
public:
    explicit OfbContext(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) { Reset(); }
    ~OfbContext() { EVP_CIPHER_CTX_free(ctx_); }
    OfbContext(const OfbContext&) = delete;
    OfbContext& operator=(const OfbContext&) = delete;
    // Back to the start of the stream.
    void Reset() {
        const int ok = encrypt_ ? EVP_EncryptInit_ex(ctx_, EVP_sm4_ofb(), nullptr, kKey, kIv)
                                : EVP_DecryptInit_ex(ctx_, EVP_sm4_ofb(), nullptr, kKey, kIv);
        if (ctx_ == nullptr || ok != 1) throw std::runtime_error("OpenSSL has no SM4 here");
    }
    EVP_CIPHER_CTX* get() const { return ctx_; }

private:
    bool encrypt_;
    EVP_CIPHER_CTX* ctx_;
};

// A memory file holding kFramesPerFile frames of n bytes, enciphered as the module would send
// them on a channel started from kKey and kIv (or left plain).
int FramesFile(int n, bool encipher) {
    const auto frame = PlainFrame(n);
    std::vector<std::uint8_t> all;
    for (int i = 0; i < kFramesPerFile; ++i) all.insert(all.end(), frame.begin(), frame.end());
    if (encipher) {
        karvello::KeystreamPairStorage storage;
        karvello::Keystream module_out(storage.OutRefs());
        module_out.Init(kKey, kIv);
        module_out.Apply(all.data(), all.data(), static_cast<int>(all.size()));
    }
    const int fd = memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0 || write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
        throw std::runtime_error("memfd");
    }
    return fd;
}

// One side of a comparison: `prepare` (not timed) sets up a block, `frame` handles one frame
// and says whether it went right.
struct Side {
    const char* name;
    std::function<void()> prepare;
    std::function<bool()> frame;
    std::vector<double> block_ns{};  // CPU time per frame of each block
    bool failed = false;
};

// Each side handles kFramesPerFile frames per block, in turns, `rounds` times; returns each
// side's median CPU time per frame, in seconds. Each side's blocks stay in `block_ns` in the order
// of the rounds.
std::vector<double> Interleaved(std::vector<Side>& sides, int rounds) {
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& s = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
            s.prepare();
            const std::int64_t t0 = ThreadCpuNs();
            bool ok = true;
            for (int i = 0; i < kFramesPerFile; ++i) ok = s.frame() && ok;
            const std::int64_t t = ThreadCpuNs() - t0;
            s.failed = s.failed || !ok;
            if (r > 0) s.block_ns.push_back(static_cast<double>(t) / kFramesPerFile);
        }
    }
    std::vector<double> medians;
    for (Side& s : sides) {
        std::vector<double> sorted = s.block_ns;
        std::sort(sorted.begin(), sorted.end());
        medians.push_back(s.failed ? NAN : sorted[sorted.size() / 2] / 1e9);
        std::printf("  %-28s %9.0f ns a frame%s\n", s.name, medians.back() * 1e9,
                    s.failed ? "  (FAILED)" : "");
    }
    std::fflush(stdout);
    return medians;
}

// ours, OpenSSL's and the I/O alone for sending n-byte frames.
std::vector<double> MeasureSend(int n, int rounds, std::vector<Side>& sides) {
    const auto frame = PlainFrame(n);
    const Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    OfbContext ctx(true);
    std::uint8_t wire[FRAME_BUFFER_SIZE];
    const auto size = frame.size();
    sides.push_back({"SendCommandSafe", [] { UhfInitSafeKey(kKey, kIv); },
                     [&] { return SendCommandSafe(null.get(), frame.data(), n) == 1; }});
    sides.push_back({"OpenSSL SM4-OFB + write", [&] { ctx.Reset(); },
                     [&] {
                         int out = 0;
                         EVP_EncryptUpdate(ctx.get(), wire, &out, frame.data(), n);
                         return write(null.get(), wire, size) == static_cast<ssize_t>(size);
                     }});
    sides.push_back(
        {"write alone", [] {},
         [&] { return write(null.get(), frame.data(), size) == static_cast<ssize_t>(size); }});
    return Interleaved(sides, rounds);
}

// The receiver's first two system calls: ppoll() with the time that is left, then a read of
// the shortest reply frame, which holds the head and the header.
constexpr int kShortest = karvello::kMinReplyFrame;
bool WaitAndReadShortest(int fd, std::uint8_t* wire) {
    const timespec limit{1, 0};
    pollfd p{fd, POLLIN, 0};
    return ppoll(&p, 1, &limit, nullptr) == 1 && read(fd, wire, kShortest) == kShortest;
}

// ours, OpenSSL's and the I/O alone for receiving n-byte frames.
std::vector<double> MeasureReceive(int n, int rounds, std::vector<Side>& sides) {
    const Fd ours_file(FramesFile(n, true));
    const Fd theirs_file(FramesFile(n, true));
    const Fd plain_file(FramesFile(n, false));
    OfbContext ctx(false);
    std::uint8_t wire[FRAME_BUFFER_SIZE];
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    sides.push_back({"ReceiveCommandSafe",
                     [&] {
                         // Back to the first frame, and both streams back to their start.
                         lseek(ours_file.get(), 0, SEEK_SET);
                         UhfInitSafeKey(kKey, kIv);
                     },
                     [&] {
                         int len = 0;
                         return ReceiveCommandSafe(ours_file.get(), frame, &len, 1000) == 1 &&
                                len == n;
                     }});
    sides.push_back(
        {"OpenSSL SM4-OFB + same I/O",
         [&] {
             lseek(theirs_file.get(), 0, SEEK_SET);
             ctx.Reset();
         },
         [&] {
             // The same system calls as the receiver: a wait with a time limit, the shortest
             // frame (head and header within it), the rest.
             int out = 0;
             if (!WaitAndReadShortest(theirs_file.get(), wire)) return false;
             EVP_DecryptUpdate(ctx.get(), frame, &out, wire, kShortest);
             if (!karvello::HeaderAcceptable(frame[1], frame[2])) return false;
             const int last = karvello::LastIndex(frame[1], frame[2]);
             const int rest = last + 1 - kShortest;
             if (read(theirs_file.get(), wire + kShortest, static_cast<std::size_t>(rest)) != rest)
                 return false;
             EVP_DecryptUpdate(ctx.get(), frame + kShortest, &out, wire + kShortest, rest);
             const std::uint16_t crc = karvello::Crc16(frame, static_cast<std::size_t>(last - 1));
             return frame[last - 1] == (crc >> 8) && frame[last] == (crc & 0xFF);
         }});
    sides.push_back({"the same I/O alone", [&] { lseek(plain_file.get(), 0, SEEK_SET); },
                     [&] {
                         return WaitAndReadShortest(plain_file.get(), wire) &&
                                read(plain_file.get(), wire + kShortest,
                                     static_cast<std::size_t>(n - kShortest)) == n - kShortest;
                     }});
    // Ours finds the frames waiting and reads them without the wait: its own I/O.
    sides.push_back({"the two reads alone", [&] { lseek(plain_file.get(), 0, SEEK_SET); },
                     [&] {
                         return read(plain_file.get(), wire, kShortest) == kShortest &&
                                read(plain_file.get(), wire + kShortest,
                                     static_cast<std::size_t>(n - kShortest)) == n - kShortest;
                     }});
    return Interleaved(sides, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    const int rounds = opt.smoke ? 1 : 300;
    try {
        for (const char* dir : {"send", "receive"}) {
            const bool send = std::string(dir) == "send";
            const std::string fn = send ? "SendCommandSafe" : "ReceiveCommandSafe";
            for (const int size : {32, 1024}) {
                std::printf("\n%s, %d-byte frames\n", fn.c_str(), size);
                std::vector<Side> sides;
                const auto t =
                    send ? MeasureSend(size, rounds, sides) : MeasureReceive(size, rounds, sides);
                const double ours = t[0];
                const double theirs = t[1];
                const double io = t[2];
                const double ratio = theirs / ours;
                // Small frames are where the cipher's own cost must show through the system
                // calls.
                const double goal = size <= 32 ? 1.05 : 1.0;
                const char* goal_text = size <= 32 ? ">= 1.05x" : ">= 1.0x";
                const std::string id = std::string("secure.") + dir + "." + std::to_string(size);
                const std::string what = fn + ", " + std::to_string(size) + "-byte frames";
                char note[200];
                std::snprintf(note, sizeof note,
                              "ratio: OpenSSL's time / ours; CPU time, median of %d blocks of "
                              "%d frames, in turns",
                              rounds, kFramesPerFile);
                Figure f{id,
                         what,
                         size / ours / 1e6,
                         "MB/s",
                         "same I/O with OpenSSL SM4-OFB (MB/s)",
                         size / theirs / 1e6,
                         ratio,
                         goal_text,
                         ratio >= goal ? 1 : 0,
                         note};
                // Each round's own ratio (OpenSSL's block over ours), and OpenSSL's MB/s.
                std::vector<double> theirs_mbs;
                for (const double ns : sides[1].block_ns) theirs_mbs.push_back(size / ns * 1e3);
                f.spread = RoundSpread(sides[0].block_ns, sides[1].block_ns,
                                       [](double a, double b) { return b / a; });
                f.spread.baseline_min = *std::min_element(theirs_mbs.begin(), theirs_mbs.end());
                f.spread.baseline_max = *std::max_element(theirs_mbs.begin(), theirs_mbs.end());
                g_figures.Add(f);
                // Each side's time beyond its own system calls (ours skips the receive's wait).
                const double our_io = send ? io : t[3];
                if (send) {
                    std::snprintf(note, sizeof note,
                                  "the I/O alone: %.0f ns a frame, %.0f%% of our time; ratio: "
                                  "OpenSSL's / ours",
                                  io * 1e9, io / ours * 100);
                } else {
                    std::snprintf(note, sizeof note,
                                  "the I/O alone: ours (two reads) %.0f ns a frame, %.0f%% of our "
                                  "time; OpenSSL's (a wait and two reads) %.0f ns",
                                  our_io * 1e9, our_io / ours * 100, io * 1e9);
                }
                g_figures.Add({id + ".cipher", what + ", beyond the I/O alone",
                               (ours - our_io) * 1e9, "ns",
                               "OpenSSL SM4-OFB, beyond the same I/O (ns)", (theirs - io) * 1e9,
                               (theirs - io) / (ours - our_io), "", -1, note});
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_secure: %s\n", e.what());
        return 1;
    }
    return g_figures.Write(opt.figures, "bench_secure") ? 0 : 1;
}
