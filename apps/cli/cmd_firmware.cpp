// Firmware update: request, check, size, one packet after another, finish (code 0x09), with a
// progress bar on standard error and a clean stop on Ctrl-C.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "commands.h"
#include "options.h"
#include "signals.h"

namespace karvello::cli {

namespace {

// Each step's timeout comes from the protocol table. The static_assert stops the build if the
// steps that share a constant stop having the same limit.
constexpr int kStepTimeout = LimitOf(protocol::Fn::UhfUpdateRequest);     // request, check, finish
constexpr int kPacketTimeout = LimitOf(protocol::Fn::UhfUpdateSendPack);  // size and packets
static_assert(kStepTimeout == LimitOf(protocol::Fn::UhfUpdateCheck) &&
              kStepTimeout == LimitOf(protocol::Fn::UhfUpdateFinish) &&
              kPacketTimeout == LimitOf(protocol::Fn::UhfUpdateSendSize));
constexpr int kMaxPacket = 1014;  // a 1024-byte frame less code, mode, index, marker, header, CRC
// Two fewer bytes than kMaxPacket, leaving room for the two address bytes an addressed frame
// carries.
constexpr int kMaxPacketAddressed = 1012;
// That is 1 MiB, 1,048,576 bytes.
constexpr std::size_t kMaxImage = std::size_t{1} << 20;  // the largest size the module takes

// Rounds to the nearest second, and minutes are not capped: 125.6 seconds prints as "2:06".
std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Bytes as KiB with one decimal: 1536 prints as "1.5".
std::string KiB(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", bytes / 1024.0);
    return buf;
}

// Packets sent, bytes, rate and time left, on standard error: one line redrawn in place on a
// terminal; otherwise a line at every tenth of the image and at the end.
class Progress {
public:
    // Whether standard error is a terminal is decided once, here. t0_ is the start for both the
    // rate and seconds().
    Progress(long packets, long bytes, bool enabled)
        : packets_(packets),
          bytes_(bytes),
          enabled_(enabled),
          tty_(isatty(STDERR_FILENO) == 1),
          t0_(std::chrono::steady_clock::now()) {}

    void Update(long packets, long bytes) {
        if (!enabled_) return;
        // The rate is the average since construction, and time left is the remaining bytes at that
        // rate. Both stay 0 until time has passed.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        const double rate = seconds > 0 ? bytes / seconds : 0;
        const double left = rate > 0 ? (bytes_ - bytes) / rate : 0;
        // This is 0..10. For 25,000 bytes of 100,000 it is 2. bytes_ comes from an image that
        // ReadImage never lets be empty, so the division has a non-zero divisor.
        const int tenth = static_cast<int>(10 * bytes / bytes_);
        std::string line = std::to_string(packets) + "/" + std::to_string(packets_) + " packets, " +
                           std::to_string(bytes) + "/" + std::to_string(bytes_) + " bytes, " +
                           KiB(rate) + " KiB/s, " + Duration(left) + " left";
        if (tty_) {
            // Redrawn at most ten times a second, and once complete.
            const auto now = std::chrono::steady_clock::now();
            // Inside 100 ms of the last draw, a redraw is skipped unless this is the final packet.
            // That guarantees the finished state is drawn.
            if (packets != packets_ && now < next_draw_) return;
            next_draw_ = now + std::chrono::milliseconds(100);
            constexpr int kWidth = 24;
            // For 50,000 of 100,000 bytes, 12 '#' and 12 '.' are drawn. "\r" returns to the line's
            // start and "\x1b[K" clears what an earlier, longer line left.
            const int filled = static_cast<int>(kWidth * bytes / bytes_);
            std::cerr << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                      << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << line
                      << "\x1b[K" << std::flush;
        } else if (tenth > shown_tenth_ || packets == packets_) {
            std::cerr << "firmware: " << line << '\n' << std::flush;
            shown_tenth_ = tenth;
        }
    }

    void End() {
        // On a terminal, this ends the redrawn line so that later output on standard error starts
        // on a line of its own.
        if (enabled_ && tty_) std::cerr << '\n';
    }

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }

private:
    long packets_;
    long bytes_;
    bool enabled_;
    bool tty_;
    std::chrono::steady_clock::time_point t0_;
    std::chrono::steady_clock::time_point next_draw_{};
    // Starting at 0 means the first line off a terminal comes at 10%.
    int shown_tenth_ = 0;
};

struct FirmwareOptions {
    std::string file;
    int packet_size = 512;
    bool no_progress = false;
    bool yes = false;
};

// Refuses an image that cannot be firmware, before anything is sent: not a regular file, empty,
// larger than a module takes, more packets than the 2-byte index counts, or plain text (a
// configuration file or a script given by mistake).
ByteString ReadImage(const std::string& path, std::size_t packet_size) {
    // Reading to the end sets eof, so only a stream that stopped short of eof counts as a read
    // error. The checks run in order: empty, too large, too many packets, text.
    std::ifstream in = OpenInput(path);
    ByteString image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        throw Failure(kExitSetup, "cannot read " + path + ": " + std::strerror(errno));
    }
    const std::vector<std::string> hint = {"give the module's firmware image file"};
    if (image.empty()) throw Failure(kExitSetup, path + " is empty, not a firmware image", hint);
    if (image.size() > kMaxImage) {
        throw Failure(kExitSetup,
                      path + " holds " + std::to_string(image.size()) +
                          " bytes; a firmware image has at most " + std::to_string(kMaxImage),
                      hint);
    }
    // This is a ceiling division: 1000 bytes at 512 gives 2 packets. A 1 MiB image at packet size
    // 15 needs 69,906 packets and is refused, while size 16 needs exactly 65,536.
    const std::size_t packets = (image.size() + packet_size - 1) / packet_size;
    if (packets > 0x10000) {
        throw Failure(kExitUsage, "firmware update: " + std::to_string(packets) +
                                      " packets; the 2-byte index counts 65536 at most "
                                      "(use a larger --packet-size)");
    }
    // The image is refused only when every byte is printable ASCII, a newline, a carriage return
    // or a tab. A single other byte lets it through.
    const bool text = std::all_of(image.begin(), image.end(), [](std::uint8_t b) {
        return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t';
    });
    if (text) {
        throw Failure(kExitSetup, path + " is plain text, not a firmware image; nothing was sent",
                      hint);
    }
    return image;
}

}  // namespace

void AddFirmwareCommands(CLI::App& app, Context& ctx) {
    CLI::App* fw = Group(app, "firmware", "Firmware of the module (code {FirmwareUpdate})");
    auto o = std::make_shared<FirmwareOptions>();
    CLI::App* update = DeviceCommand(
        *fw, "update",
        "Load FILE into the module: request ({UhfUpdateRequest}, the module's random), check "
        "({UhfUpdateCheck} with "
        "that random), size ({UhfUpdateSendSize}, 4 bytes, most significant first), one packet "
        "after another "
        "({UhfUpdateSendPack} index(2, most significant first) last(1 on the final packet, else 0) "
        "bytes), "
        "finish ({UhfUpdateFinish}). Ctrl-C stops after the packet in flight and reports how far "
        "it got",
        ctx, [o](Run& run) {
            // The option's own check stops at 1014. This catches an addressed frame, where 1013
            // and 1014 do not fit.
            const int max = (run.flag() & FLAG_ADDRESS) != 0 ? kMaxPacketAddressed : kMaxPacket;
            if (o->packet_size > max) {
                throw Failure(kExitUsage,
                              "firmware update: --packet-size " + std::to_string(o->packet_size) +
                                  " does not fit a frame (at most " + std::to_string(max) + ")");
            }
            const std::size_t size = static_cast<std::size_t>(o->packet_size);
            // The image is read and checked before any frame goes to the module.
            const ByteString image = ReadImage(o->file, size);
            const long packets = static_cast<long>((image.size() + size - 1) / size);

            // The update starts with the request and the check (UhfUpdateRequest, then
            // UhfUpdateCheck). Then come the size, the packets and the finish.
            RequestAndConfirm(run, UhfUpdateRequest, UhfUpdateCheck, kStepTimeout, "check");
            unsigned char status = 0xFF;
            // The size goes out most significant byte first: 300,000 (0x000493E0) is sent as 00 04
            // 93 E0.
            const std::uint32_t n = static_cast<std::uint32_t>(image.size());
            const unsigned char filesize[4] = {
                static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
            run.Check(UhfUpdateSendSize(run.fd(), run.address(), filesize, &status, run.flag()),
                      status, kPacketTimeout, "size");

            Progress progress(packets, static_cast<long>(image.size()), !o->no_progress);
            long sent = 0;
            std::size_t bytes = 0;
            // A signal cuts the packet in flight short; it does not count as sent.
            auto interrupted = [&] {
                progress.End();
                return Failure(ExitForSignal(InterruptSignal()),
                               run.what + " interrupted after " + std::to_string(sent) + " of " +
                                   std::to_string(packets) + " packets (" + std::to_string(bytes) +
                                   " of " + std::to_string(image.size()) +
                                   " bytes); the module keeps the old firmware until an update "
                                   "is finished",
                               {}, std::nullopt, "interrupted");
            };
            for (long i = 0; i < packets; ++i) {
                // The flag is checked before each packet, so a signal stops the update before the
                // next packet is sent.
                if (Interrupted()) throw interrupted();
                // Only the last packet is short: 1000 bytes at 512 go as 512, then 488. The index
                // is Word(i), and the last byte is 1 only on the final packet.
                const std::size_t len = std::min(size, image.size() - bytes);
                const auto index = Word(static_cast<unsigned>(i));
                const unsigned char last = i + 1 == packets ? 0x01 : 0x00;
                const int ok =
                    UhfUpdateSendPack(run.fd(), run.address(), index.data(), static_cast<int>(len),
                                      last, image.data() + bytes, &status, run.flag());
                if (ok != 1) {
                    // A send failure caused by a signal is reported as an interruption rather than
                    // a packet error. Otherwise the progress line is closed so that the error
                    // starts on its own line.
                    if (Interrupted()) throw interrupted();
                    progress.End();
                    run.Check(ok, status, kPacketTimeout,
                              "packet " + std::to_string(i + 1) + " of " + std::to_string(packets));
                }
                // A packet counts only once its send has succeeded.
                ++sent;
                bytes += len;
                progress.Update(sent, static_cast<long>(bytes));
            }
            progress.End();
            // The finish step runs only after every packet was sent.
            run.Check(UhfUpdateFinish(run.fd(), run.address(), &status, run.flag()), status,
                      kStepTimeout, "finish");
            run.report.Add("file", o->file);
            run.report.Add("bytes", image.size());
            run.report.Add("packets", packets);
            run.report.Add("packet_size", "packet size", o->packet_size,
                           std::to_string(o->packet_size));
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", progress.seconds());
            run.report.Add("seconds", "seconds", progress.seconds(), seconds);
        });
    InputFile(update->add_option("FILE", o->file, "the firmware image")->required());
    update
        ->add_option("--packet-size", o->packet_size,
                     "image bytes per packet (at most 1014, 1012 with --address)")
        ->transform(Number(1, kMaxPacket))
        ->default_val(512);
    update->add_flag("--no-progress", o->no_progress, "no progress bar on standard error");
    update->add_flag("-y,--yes", o->yes, "go ahead: the module's firmware is replaced");
    // This runs when parsing completes, so a missing --yes is refused before the update's run
    // function and anything it sends.
    update->parse_complete_callback([o] {
        if (!o->yes) {
            throw Failure(kExitUsage,
                          "firmware update replaces the module's firmware; add --yes to go ahead");
        }
    });
}

}  // namespace karvello::cli
