// The virtual reader module: a pseudo-terminal that answers the reader's serial protocol, so
// that apps, tests and the command-line tool run without hardware.
//
//   host (library, app, CLI)                      VirtualModule
//   open(device_path()) --- slave | master ---> service thread:
//                                                 read -> request assembler (plain and secure)
//                                                      -> dispatch to a handler
//                                                      -> reply (+ injected fault) -> output
//                                                 running loop -> loop frames -> output
//                                                 output -> paced, non-blocking writes
//
// Line. The module opens a pseudo-terminal pair, keeps the master (non-blocking) and also keeps
// a descriptor of the slave, set raw, so that the master never sees a hang-up when the host
// closes the device and opens it again. Everything on the line is handled by one service thread
// (Start/Stop) that waits in ppoll() on the master, a wake-up eventfd and the next time
// something is due (a paced byte, the end of a gap or delay, the next loop frame).
//
// Requests. A request frame has the reply's layout with parameters after the code:
//
//   55 | hdr hdr | [addr addr] | code | params ... | crc16 hi lo
//
// A request may be as short as six bytes (a code without parameters). Incoming bytes go to two
// assemblers at once: one plain, one deciphering with a trial copy of the module's inbound
// keystream. A frame the plain one completes is a plain request; a frame the secure one
// completes is a secure request, and only then does the trial copy become the module's
// inbound stream, so plain traffic and noise never advance it. When both complete on the same
// byte (the keystream bytes it covered were all zero) the frame is taken as plain. Anything
// that is neither is dropped.
//
// Keystreams. The module keeps its own pair (never the library's globals): its inbound stream
// mirrors the host's outbound one and its outbound stream the host's inbound one. SetKey()
// restarts both from a key and initial vector, as UhfInitSafeKey does on the host. Until a key
// is loaded both sides are in the all-zero state, whose first 16 bytes are zero: secure frames
// there are byte-for-byte plain frames, the module takes them as plain, and secure traffic
// without a key stays in step only over those first 16 bytes of each direction.
//
// Replies go back in the request's mode: enciphered when the request was, and with the address
// flag and the request's two address bytes when it carried them. With SetAddress(), addressed
// requests for another address are received and logged but not answered.
//
// Dispatch, for each request, first match wins:
//   1. a canned reply (or canned loop) set for the code (tests, benchmarks);
//   2. the gate (SetGate), which may answer instead of the handler (a sleeping module);
//   3. the handler registered for (current front end, code);
//   4. the handler registered for the code on any front end;
//   5. status kStatusUnknownCommand with an empty data field.
// Codes 0x20..0x25 mean different operations to the UHF, ISO 14443A and ISO 15693 front ends;
// the module reads a code according to its current front end (SetFrontEnd, default Uhf).
// Built in, on any front end and replaceable with On(): 0x01 output power (mode 00 get: status 0
// and the power byte; mode 01 + byte: store a power in kMinPower..kMaxPower dBm, status 0, or
// kStatusOutOfRange for another; anything else kStatusBadParameters) and 0x06 stop (ends a
// running loop, status 0).
//
// Handlers and loop generators run on the service thread without the module's lock held, so
// they may call any member except Stop() and the destructor.
//
// Faults apply to replies to requests, never to loop frames: InjectFault() queues them, one per
// reply in order; SetRandomFaults() draws one at random for replies while the queue is empty.
// Each request in the log says which fault its reply carried.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/commands.h"

namespace karvello::sim {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

inline constexpr std::uint8_t kCodePower = protocol::Code(protocol::Op::Power);
inline constexpr std::uint8_t kCodeStop = protocol::Code(protocol::Op::Stop);

inline constexpr std::uint8_t kStatusOk = 0x00;
// Statuses that the models of both fields and the reader give the same meaning, each under the
// names of its commands (uhf_field.h, hf_field.h, reader_model.h).
inline constexpr std::uint8_t kStatusLoopStarted = 0x01;   // a loop's frames follow until stop
inline constexpr std::uint8_t kStatusNoTag = 0x02;         // no tag or card took part
inline constexpr std::uint8_t kStatusBeyondMemory = 0x03;  // an address or count past its end
inline constexpr std::uint8_t kStatusLocked = 0x04;        // the memory asked for is locked
// Status of the reply to a code the module has no handler for: the command reached the module
// and was not understood. Chosen apart from the small statuses that commands give a meaning
// (0, 1, 2, 5, 6) and from the host's own 0xFF, "no valid reply taken".
inline constexpr std::uint8_t kStatusUnknownCommand = 0xFE;
// Status of a reply to a known code whose parameter bytes do not fit it.
inline constexpr std::uint8_t kStatusBadParameters = 0xFD;
// Status of a reply to a request whose value the module does not accept (a power, a port, ...).
inline constexpr std::uint8_t kStatusOutOfRange = 0x11;

// The front ends of the command table. The module works with one of Uhf, Iso14443A and Iso15693
// at a time and reads the shared codes 0x20..0x25 by it; Reader and Hf name operations that
// have no front end of their own.
using FrontEnd = protocol::FrontEnd;

// The front ends' names as the tool and the control requests write them: "uhf", "14443a",
// "15693"; none for Reader and Hf.
std::optional<FrontEnd> FrontEndNamed(std::string_view name);
const char* FrontEndName(FrontEnd fe);

enum class FaultKind : std::uint8_t {
    Noise,          // random bytes before the frame
    StrayHeader,    // 55 and two header bytes that fail the CRC-5 check, before the frame
    CorruptHeader,  // the reply's own header fails the CRC-5 check
    BadTrailer,     // the reply's CRC-16 trailer is wrong
    Split,          // the reply in pieces with a gap between them
    Late,           // the reply after a delay
    Drop,           // no reply
    WrongCode,      // the reply carries another command code
    Interleave,     // a loop frame of another code right before the reply
    ShortHeader,    // instead of the reply: head and a header announcing L = 2 (valid CRC-5)
    NoStatus,       // instead of the reply: a valid frame with the code and no status byte
};
inline constexpr int kFaultKinds = 11;

// What the host observes, per kind (plain / secure channel):
//   Noise: the noise is skipped, the reply is received. Noise is plain random bytes chosen so
//     that none starts a frame; the secure receiver takes no keystream for them. In step.
//   StrayHeader: the three bytes are given up at the header check, the reply is received. On
//     the secure channel the three bytes are enciphered, so both sides consume three keystream
//     bytes. In step.
//   CorruptHeader: no frame is taken; the call times out with status 0xFF. Secure: the host
//     consumes three keystream bytes where the module sent the whole frame: out of step.
//   BadTrailer: the frame is received and rejected at once, status 0xFF. In step.
//   Split: the reply arrives, its last byte at least (pieces - 1) x gap after its first;
//     the call succeeds if that fits its time limit. In step.
//   Late: the reply's first byte comes after the delay; within the limit the call succeeds,
//     beyond it the call times out (0xFF) and the reply stays on the line: a plain send
//     flushes it, a secure receive takes it next.
//   Drop: nothing is sent and no keystream is consumed; the call times out, 0xFF. In step.
//   WrongCode: a valid frame with another code (the request's code with bit 7 inverted unless
//     one is given): echo mismatch, result 0; status 0xFF, or the frame's status for the
//     status-before-echo commands. In step.
//   Interleave: a valid frame of the running loop's code (else 0x22, unless one is given),
//     status 0, no data, then the reply. The call takes the first frame: echo mismatch, 0xFF
//     (if that code equals the request's, it is taken as the reply). The reply stays on the
//     line: a plain send flushes it, a secure receive takes it next, in step.
//   ShortHeader: a header announcing a frame too short for a status is dropped like a CRC-5
//     mismatch; the call times out, 0xFF. Three bytes on both sides: in step.
//   NoStatus: 55 hdr [addr] code crc crc. Without the address (L = 5) the header is dropped as
//     too short and the call times out, 0xFF; secure: the host consumes three keystream bytes
//     of six, out of step. With the address (L = 7) the receiver takes the frame and the
//     transaction reads the trailer's first byte as the status.
struct Fault {
    FaultKind kind = FaultKind::Drop;
    int count = 0;                      // Noise: bytes; Split: pieces
    std::chrono::milliseconds time{0};  // Split: gap; Late: delay
    std::optional<std::uint8_t> code;   // WrongCode, Interleave

    static Fault Noise(int bytes = 8) { return {FaultKind::Noise, bytes, {}, {}}; }
    static Fault StrayHeader() { return {FaultKind::StrayHeader, 0, {}, {}}; }
    static Fault CorruptHeader() { return {FaultKind::CorruptHeader, 0, {}, {}}; }
    static Fault BadTrailer() { return {FaultKind::BadTrailer, 0, {}, {}}; }
    static Fault Split(std::chrono::milliseconds gap, int pieces = 3) {
        return {FaultKind::Split, pieces, gap, {}};
    }
    static Fault Late(std::chrono::milliseconds delay) { return {FaultKind::Late, 0, delay, {}}; }
    static Fault Drop() { return {FaultKind::Drop, 0, {}, {}}; }
    static Fault WrongCode(std::optional<std::uint8_t> code = {}) {
        return {FaultKind::WrongCode, 0, {}, code};
    }
    static Fault Interleave(std::optional<std::uint8_t> code = {}) {
        return {FaultKind::Interleave, 0, {}, code};
    }
    static Fault ShortHeader() { return {FaultKind::ShortHeader, 0, {}, {}}; }
    static Fault NoStatus() { return {FaultKind::NoStatus, 0, {}, {}}; }
};

const char* FaultName(FaultKind kind);

// Random faults for soak tests: each reply, while the queue is empty, carries a fault with
// this probability, its kind drawn uniformly from all kinds. Noise is 1..16 bytes, Split has
// three pieces with gap_ms between them, Late waits late_ms. The seed also drives the noise
// bytes, so a run repeats.
struct RandomFaults {
    double probability = 0.0;
    std::uint32_t seed = 1;
    std::chrono::milliseconds gap{5};
    std::chrono::milliseconds late{50};
};

struct Request {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> params;  // bytes after the code, up to the trailer
    bool secure = false;
    bool addressed = false;
    std::array<std::uint8_t, 2> address{};  // meaningful when addressed
    FrontEnd front_end = FrontEnd::Uhf;     // the module's front end when it arrived
    std::vector<std::uint8_t> frame;        // the whole frame, deciphered
    Clock::time_point received;             // when its last byte was read
    std::optional<Fault> fault;             // the fault its reply carried (defaults resolved)
};

struct Reply {
    std::uint8_t status = kStatusOk;
    std::vector<std::uint8_t> data;
};

// A reply that carries only its status byte.
inline Reply StatusOnly(std::uint8_t status) {
    return Reply{status, {}};
}

// A loop the module runs by itself after a request started it: frames carrying `code`, in the
// starting request's mode, one per period (back to back with period 0) until a stop, a new
// loop, or `count` frames (0 = no limit). `next` gives each frame's reply; returning nothing
// skips a period (with period 0 it is asked again after 1 ms).
struct Loop {
    std::uint8_t code = 0;
    std::chrono::nanoseconds period{0};
    std::uint64_t count = 0;
    std::function<std::optional<Reply>()> next;

    // A loop of code whose frames are frame(0), frame(1), ..., one every period.
    static Loop Counting(std::uint8_t code, std::chrono::nanoseconds period,
                         std::function<Reply(std::size_t turn)> frame) {
        auto turn = std::make_shared<std::size_t>(0);
        return {code, period, 0, [frame = std::move(frame), turn]() -> std::optional<Reply> {
                    return frame((*turn)++);
                }};
    }
};

struct Outcome {
    std::optional<Reply> reply;  // none: stay silent
    std::optional<Loop> loop;    // start this loop (replaces a running one) after the reply
    bool stop_loop = false;      // end the running loop before the reply

    static Outcome Silent() { return {}; }
    static Outcome Answer(std::uint8_t status, std::vector<std::uint8_t> data = {}) {
        return {Reply{status, std::move(data)}, {}, false};
    }
};

using Handler = std::function<Outcome(const Request&)>;
// Runs before the handlers; an Outcome returned answers the request instead of them.
using Gate = std::function<std::optional<Outcome>(const Request&)>;

struct Stats {
    std::uint64_t requests_received = 0;  // valid request frames
    std::uint64_t frames_sent = 0;        // complete frames written, loop frames included
    std::uint64_t loop_frames_sent = 0;
    std::uint64_t faults_applied = 0;
};

class VirtualModule {
public:
    // Opens the pseudo-terminal pair. Throws std::system_error when it cannot.
    VirtualModule();
    ~VirtualModule();  // Stop(), then closes both ends
    VirtualModule(const VirtualModule&) = delete;
    VirtualModule& operator=(const VirtualModule&) = delete;

    // The device the host opens (the slave's path, e.g. /dev/pts/3).
    const std::string& device_path() const { return path_; }

    // Starts the service thread, which takes no signal; requests are answered from then on.
    // Stop() ends it (bytes still arriving wait on the line until the next Start). Both are
    // idempotent.
    void Start();
    void Stop();
    // Hangs the line up, as an unplugged USB serial adapter does: closes both ends of the
    // pseudo-terminal, so that the host's open descriptor reports a hang-up (poll: POLLHUP;
    // reads and writes fail), then opens a fresh pair. device_path() names the new device, which
    // the host opens again (its number may be the old one's). Output not yet written, a running
    // loop and half-received requests are dropped; keys, handlers, faults and the request log
    // stay. A running service thread is restarted. Not while another thread uses device_path().
    void HangUp();

    // Restarts the module's two keystreams from key and iv (both 16 bytes).
    void SetKey(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv);
    // Answer only addressed requests for this address (and all unaddressed ones); none = all.
    void SetAddress(std::optional<std::array<std::uint8_t, 2>> address);
    // Uhf, Iso14443A or Iso15693; Reader and Hf leave the front end as it is.
    void SetFrontEnd(FrontEnd fe);
    FrontEnd front_end() const;
    // Writes replies byte by byte as a UART at this speed would (10 bits a byte); 0 = as fast
    // as the pseudo-terminal takes them. Each byte has an absolute deadline on the monotonic
    // clock, one byte time after the previous one, so waking late never slows the line down
    // (overdue bytes go out together). The thread waits for a deadline in ppoll() rather than
    // sleeping, so that requests (a stop) are still read while a long frame is paced out.
    void SetPacing(unsigned bits_per_second);

    // Handler registration; a later registration replaces an earlier one, an empty function
    // removes it.
    void On(std::uint8_t code, Handler h);
    void On(FrontEnd fe, std::uint8_t code, Handler h);
    // Registers h for an operation of the command table: for its code on every front end, or on
    // its own front end only, as the table says the module serves it.
    void Serve(protocol::Op op, Handler h);
    // Serves the operation of each row of a model's table with run(member, request), where
    // member is the row's second element (the model's method for that operation).
    template <class Member, std::size_t N, class Run>
    void ServeEach(const std::pair<protocol::Op, Member> (&rows)[N], Run run) {
        // (A lambda cannot capture a structured binding before clang 16.)
        for (const auto& row : rows) {
            const Member member = row.second;
            Serve(row.first, [run, member](const Request& r) { return run(member, r); });
        }
    }
    // Whether a handler answers code on front end fe (a canned reply aside).
    bool Serves(FrontEnd fe, std::uint8_t code) const;
    void SetGate(Gate g);

    // A fixed reply to `code` on every front end, over any handler.
    void SetCannedReply(std::uint8_t code, std::uint8_t status,
                        std::vector<std::uint8_t> data = {});
    // `code` starts a loop: answered with `start`, then `frame` repeated `count` times (0 =
    // until stop) every `period` (0 = back to back).
    void SetCannedLoop(std::uint8_t code, Reply start, Reply frame, std::uint64_t count = 0,
                       std::chrono::nanoseconds period = {});
    void ClearCanned(std::uint8_t code);

    void StopLoop();
    bool loop_running() const;

    // The built-in output power (initially kInitialPower) and the range that 0x01 accepts, dBm.
    static constexpr std::uint8_t kInitialPower = 0x1E;
    static constexpr std::uint8_t kMinPower = 5;
    static constexpr std::uint8_t kMaxPower = 33;
    std::uint8_t power() const;
    void SetPower(std::uint8_t p);

    void InjectFault(const Fault& f);
    // Empties the queue and switches random faults off.
    void ClearFaults();
    void SetRandomFaults(const RandomFaults& r);

    // The request log: the most recent requests (at most kLogCapacity), oldest first.
    static constexpr std::size_t kLogCapacity = 4096;
    std::vector<Request> Requests() const;
    std::optional<Request> LastRequest() const;
    // Waits until n requests have arrived since the last ClearRequests() (their replies are
    // queued by then). False when the timeout passes first.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    void ClearRequests();

    Stats stats() const;

private:
    struct Mode {
        bool secure = false;
        bool addressed = false;
        std::array<std::uint8_t, 2> address{};
    };
    struct Segment {
        std::vector<std::uint8_t> bytes;
        std::size_t pos = 0;
        std::chrono::nanoseconds delay{0};  // before the first byte, once it is next in line
        bool started = false;
        Clock::time_point due;
        bool frame_end = false;  // the last piece of a frame
        bool loop_frame = false;
    };
    struct ActiveLoop {
        Loop plan;
        Mode mode;
        std::uint64_t sent = 0;
        Clock::time_point due;
        std::uint64_t id = 0;
    };
    struct Canned {
        Reply reply;
        std::optional<Loop> loop;
    };
    struct Wait {
        bool pollout = false;
        std::optional<Clock::time_point> until;
    };

    void OpenLine();
    void Run();
    void ReadInput(std::unique_lock<std::mutex>& lk);
    void FeedByte(std::uint8_t raw, std::unique_lock<std::mutex>& lk);
    void HandleFrame(const std::uint8_t* frame, int n, bool secure,
                     std::unique_lock<std::mutex>& lk);
    Outcome Dispatch(const Request& req, std::unique_lock<std::mutex>& lk);
    std::optional<Fault> NextFault(const Request& req);
    void SendReply(const Mode& m, std::uint8_t code, const Reply& r, const Fault* f);
    void StartLoop(const Loop& loop, const Mode& m);
    void ServeLoop(std::unique_lock<std::mutex>& lk, Clock::time_point now);
    Wait Pump(Clock::time_point now);
    std::vector<std::uint8_t> Build(const Mode& m, std::uint8_t code, const Reply& r) const;
    void Encipher(std::vector<std::uint8_t>& bytes);
    void Queue(std::vector<std::uint8_t> bytes, std::chrono::nanoseconds delay, bool frame_end,
               bool loop_frame);
    void Wake() const;
    void ResetAssemblers();

    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    std::string path_;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable requests_cv_;
    bool stopping_ = false;

    // Everything below is guarded by mu_.
    struct Assembly;  // receiver state, defined in the .cpp
    std::unique_ptr<Assembly> rx_;
    std::optional<std::array<std::uint8_t, 2>> address_;
    FrontEnd front_end_ = FrontEnd::Uhf;
    unsigned pacing_bps_ = 0;
    std::array<Handler, 256> any_handlers_;
    // Indexed by FrontEnd, the last enumerator included.
    static constexpr std::size_t kFrontEnds = static_cast<std::size_t>(FrontEnd::Iso15693) + 1;
    std::array<std::array<Handler, 256>, kFrontEnds> fe_handlers_;
    Gate gate_;
    std::array<std::optional<Canned>, 256> canned_;
    std::optional<ActiveLoop> loop_;
    std::uint64_t loop_ids_ = 0;
    std::deque<Fault> faults_;
    RandomFaults random_;
    std::mt19937 rng_{1};
    std::deque<Segment> out_;
    Clock::time_point next_byte_{};
    std::deque<Request> log_;
    std::size_t received_since_clear_ = 0;
    std::uint8_t power_ = kInitialPower;
    Stats stats_;
};

}  // namespace karvello::sim
