/*
 * Simulates a reader module's command set on top of a VirtualModule. Install registers one member
 * handler per protocol op, plus a gate that swallows the first frame after Sleep. Each handler
 * checks the request's params, takes mu_, changes the model's state and returns an Outcome.
 * Several commands are multi-step exchanges whose progress is kept between frames: factory reset,
 * firmware update, certificate and the two handshakes. Reset drops that progress and reverts
 * working registers and keys to their saved copies, and the inspection accessors at the end copy
 * state out under the same lock for tests.
 */
#include "sim/reader_model.h"

#include <algorithm>
#include <utility>

#include "commands/factory_reset.h"
#include "locked.h"
#include "secure/sm4.h"

namespace karvello::sim {
namespace {

using ByteString = ReaderModel::ByteString;
using Block = ReaderModel::Block;

// Length or layout faults answer kStatusBadParameters, while well-formed values outside their
// allowed range get handler-specific statuses such as kReaderOutOfRange.
Outcome Bad() {
    return Outcome::Answer(kStatusBadParameters);
}

// n bytes of p from index at, most significant first.
std::size_t BigEndian(const ByteString& p, std::size_t at, std::size_t n) {
    // There is no bounds check, so callers size-check p first. Example: p = {0x00, 0x01, 0x20}, at
    // 1, n 2 gives 0x0120 = 288.
    std::size_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[at + i];
    return v;
}

// The key is expanded again on every call, and in must point at one full SM4 block of readable
// bytes.
Block Sm4(const Block& key, const std::uint8_t* in) {
    std::uint32_t rk[32];
    sm4::ExpandKey(rk, key.data());
    Block out{};
    sm4::CryptBlock(rk, in, out.data());
    return out;
}

// Compares expected.size() bytes starting at got, so got must have at least that many bytes.
bool SameBlock(const Block& expected, const std::uint8_t* got) {
    return std::equal(expected.begin(), expected.end(), got);
}

// The shared handshake handlers compare r.code against these to pick the authenticate or identify
// state. HandshakeToken also relies on every authenticate code being numerically below
// kAuthenticateFinish and every identify code above it.
constexpr std::uint8_t kAuthenticateRequest = protocol::Code(protocol::Op::AuthenticateRequest);
constexpr std::uint8_t kAuthenticateFinish = protocol::Code(protocol::Op::AuthenticateFinish);
// The only algorithm byte that handshake requests accept.
constexpr std::uint8_t kSm4Algorithm = 0x01;
// Mode bytes of SingleCmdTest and GbTest: kOnce answers a single frame, kLoop starts a repeating
// one.
constexpr std::uint8_t kOnce = 0x00;
constexpr std::uint8_t kLoop = 0x02;

}  // namespace

// rng_ is seeded from random_device, so randoms differ between runs. Registers and both key slots
// start with working equal to saved and nothing unsaved.
ReaderModel::ReaderModel()
    : rng_(std::random_device{}()),
      frequency_(FactoryFrequency()),
      working_(FactoryRegisters()),
      saved_(FactoryRegisters()),
      auth_key_{kFactoryAuthKey, kFactoryAuthKey, false},
      identify_key_{kFactoryIdentifyKey, kFactoryIdentifyKey, false} {}

// Uses the same 8-byte layout that FrequencyPlan stores, which is its write params without the
// leading 0x01.
ByteString ReaderModel::FactoryFrequency() {
    // Mode 0, base 1, start 0x0386, no decimal, 50 channels, spacing 5, hopping on.
    return {0x00, 0x01, 0x03, 0x86, 0x00, 0x32, 0x05, 0x01};
}

// Byte i is 0xA0 ^ (i * 7), truncated to 8 bits. For example, i = 1 gives 0xA7 and i = 2 gives
// 0xAE.
ByteString ReaderModel::FactoryRegisters() {
    ByteString r(kRegisterBytes);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 7));
    return r;
}

// module_ is kept for FactoryReset and UserDefineTest, so Install must run before those commands
// arrive, and the module must outlive the model.
void ReaderModel::Install(VirtualModule& module) {
    module_ = &module;
    using Member = Outcome (ReaderModel::*)(const Request&);
    using protocol::Op;
    // The authenticate and identify ops share three handlers, which tell the two flows apart by
    // r.code.
    const std::pair<Op, Member> commands[] = {
        {Op::Online, &ReaderModel::Online},
        {Op::Frequency, &ReaderModel::FrequencyPlan},
        {Op::RlmInfo, &ReaderModel::Rlm},
        {Op::Registers, &ReaderModel::RegisterFile},
        {Op::Sleep, &ReaderModel::Sleep},
        {Op::FactoryReset, &ReaderModel::FactoryReset},
        {Op::Antenna, &ReaderModel::Antenna},
        {Op::FirmwareUpdate, &ReaderModel::FirmwareUpdate},
        {Op::Random, &ReaderModel::Random},
        {Op::Certificate, &ReaderModel::CertificateStep},
        {Op::AuthenticateRequest, &ReaderModel::HandshakeRequest},
        {Op::AuthenticateToken1, &ReaderModel::HandshakeToken},
        {Op::AuthenticateFinish, &ReaderModel::HandshakeFinish},
        {Op::IdentifyRequest, &ReaderModel::HandshakeRequest},
        {Op::IdentifyToken1, &ReaderModel::HandshakeToken},
        {Op::IdentifyFinish, &ReaderModel::HandshakeFinish},
        {Op::KeyDownload, &ReaderModel::KeyDownload},
        {Op::KeySave, &ReaderModel::KeySave},
        {Op::UhfAmplifier, &ReaderModel::Amplifier},
        {Op::SingleCmdTest, &ReaderModel::SingleCmdTest},
        {Op::UserDefineTest, &ReaderModel::UserDefineTest},
        {Op::GbTest, &ReaderModel::GbTest},
        {Op::FrequencyDotTest, &ReaderModel::FrequencyDotTest},
        {Op::HopTest, &ReaderModel::HopTest},
    };
    module.ServeEach(commands,
                     [this](Member member, const Request& r) { return (this->*member)(r); });
    // A sleeping module: the frame that arrives wakes it and is not served.
    module.SetGate([this](const Request&) -> std::optional<Outcome> {
        std::lock_guard lk(mu_);
        // std::nullopt lets the frame go on to normal dispatch.
        if (!asleep_) return std::nullopt;
        asleep_ = false;
        return Outcome::Silent();
    });
}

// Frequency plan, antenna, amplifier, certificate, installed image and the counters survive a
// Reset.
void ReaderModel::Reset() {
    std::lock_guard lk(mu_);
    asleep_ = false;
    working_ = saved_;
    // Discards key downloads that KeySave never committed.
    for (KeySlot* k : {&auth_key_, &identify_key_}) {
        k->working = k->saved;
        k->unsaved = false;
    }
    auth_ = {};
    identify_ = {};
    reset_rn_.reset();
    application_.reset();
    update_ = UpdateStep::Idle;
    image_.clear();
}

// ---- Reader state ----------------------------------------------------------------------------

Outcome ReaderModel::Online(const Request& r) {
    // Takes no params and answers with the serial.
    if (!r.params.empty()) return Bad();
    return Outcome::Answer(kStatusOk, {kSerial.begin(), kSerial.end()});
}

// {0x00} reads the 8-byte plan, and {0x01, eight bytes} replaces it. Apart from the length, the
// new bytes are not checked.
Outcome ReaderModel::FrequencyPlan(const Request& r) {
    const ByteString& p = r.params;
    std::lock_guard lk(mu_);
    if (p.size() == 1 && p[0] == 0x00) return Outcome::Answer(kStatusOk, frequency_);
    if (p.size() != 9 || p[0] != 0x01) return Bad();
    frequency_.assign(p.begin() + 1, p.end());
    return Outcome::Answer(kStatusOk);
}

// The fixed prefix is built before locking, and mu_ is held only for updates_ and the append. The
// install count is capped at one byte, so 300 updates report 0xFF.
ByteString ReaderModel::RlmInfo() const {
    ByteString info{'K', 'R', 'V', '-', 'M', '1', '0', '0', 0x01, 0x00, 0x01};
    std::lock_guard lk(mu_);
    info.push_back(static_cast<std::uint8_t>(std::min(updates_, 0xFF)));
    info.insert(info.end(), kSerial.begin(), kSerial.end());
    return info;
}

Outcome ReaderModel::Rlm(const Request& r) {
    if (!r.params.empty()) return Bad();
    return Outcome::Answer(kStatusOk, RlmInfo());
}

Outcome ReaderModel::RegisterFile(const Request& r) {
    const ByteString& p = r.params;
    if (p.empty()) return Bad();
    std::lock_guard lk(mu_);
    switch (p[0]) {
        case 0x00: {
            if (p.size() != 5) return Bad();
            // Read is {0x00, addr hi, addr lo, len hi, len lo}. For example, {0x00, 0x00, 0x10,
            // 0x00, 0x04} returns working bytes 0x10..0x13. Both values are at most 0xFFFF, so
            // addr + len cannot overflow.
            const std::size_t addr = BigEndian(p, 1, 2);
            const std::size_t len = BigEndian(p, 3, 2);
            if (len == 0) return Bad();
            if (addr + len > kRegisterBytes) return Outcome::Answer(kReaderUnknownRegister);
            const auto from = working_.begin() + static_cast<std::ptrdiff_t>(addr);
            return Outcome::Answer(kStatusOk, {from, from + static_cast<std::ptrdiff_t>(len)});
        }
        case 0x01: {
            // Write is {0x01, addr hi, addr lo, count, data...}, and its total size must be 5 +
            // count. A count of 3 needs 8 bytes. A count of 0 at a valid address succeeds and
            // writes nothing.
            if (p.size() < 5 || p.size() != 5U + p[4]) return Bad();
            const std::size_t addr = BigEndian(p, 1, 2);
            if (addr >= kRegisterBytes || addr + p[4] > kRegisterBytes) {
                return Outcome::Answer(kReaderUnknownRegister);
            }
            std::copy(p.begin() + 5, p.end(), working_.begin() + static_cast<std::ptrdiff_t>(addr));
            return Outcome::Answer(kStatusOk);
        }
        case 0x02:
            if (p.size() != 1) return Bad();
            // 0x02 commits working to saved, and 0x03 below discards working changes. Reset also
            // restores from saved.
            saved_ = working_;
            return Outcome::Answer(kStatusOk);
        case 0x03:
            if (p.size() != 1) return Bad();
            working_ = saved_;
            return Outcome::Answer(kStatusOk);
        default:
            return Bad();
    }
}

Outcome ReaderModel::Sleep(const Request& r) {
    if (!r.params.empty()) return Bad();
    std::lock_guard lk(mu_);
    // The gate installed by Install clears this flag on the next frame and sends no reply to it.
    asleep_ = true;
    Outcome o = Outcome::Answer(kStatusOk);
    o.stop_loop = true;
    return o;
}

Outcome ReaderModel::FactoryReset(const Request& r) {
    const ByteString& p = r.params;
    // Step one issues a 4-byte random. Asking again replaces any random still pending.
    if (p.size() == 1 && p[0] == 0x00) {
        std::lock_guard lk(mu_);
        const ByteString rn = Fresh(4);
        reset_rn_ = std::array<std::uint8_t, 4>{rn[0], rn[1], rn[2], rn[3]};
        return Outcome::Answer(kStatusOk, rn);
    }
    if (p.size() != 5 || p[0] != 0x01) return Bad();
    {
        std::lock_guard lk(mu_);
        // The confirm step must follow a step one, and each random can be answered only once.
        if (!reset_rn_) return Outcome::Answer(kReaderOutOfSequence);
        const auto rn = *reset_rn_;
        reset_rn_.reset();  // one answer per random, right or wrong
        for (std::size_t i = 0; i < rn.size(); ++i) {
            // The answer must be FactoryResetAnswerByte of each random byte, in order.
            if (p[1 + i] != FactoryResetAnswerByte(rn[i])) {
                return Outcome::Answer(kReaderCheckFailed);
            }
        }
        // Keys, certificate, installed image and counters other than factory_resets_ are left as
        // they are.
        frequency_ = FactoryFrequency();
        working_ = FactoryRegisters();
        saved_ = FactoryRegisters();
        antenna_ = 1;
        amplifier_ = 0;
        update_ = UpdateStep::Idle;
        image_.clear();
        ++factory_resets_;
    }
    // Runs after mu_ is released, so the model's lock is not held while calling into the module.
    module_->SetPower(kFactoryPower);
    return Outcome::Answer(kStatusOk);
}

Outcome ReaderModel::Antenna(const Request& r) {
    const ByteString& p = r.params;
    std::lock_guard lk(mu_);
    // Reports the connected_ bitmask set by ConnectAntenna, not the selected port. {0x01, port}
    // selects ports 1..kAntennaPorts.
    if (p.size() == 1 && p[0] == 0x00) return Outcome::Answer(kStatusOk, {connected_});
    if (p.size() != 2 || p[0] != 0x01) return Bad();
    if (p[1] < 1 || p[1] > kAntennaPorts) return Outcome::Answer(kReaderOutOfRange);
    antenna_ = p[1];
    return Outcome::Answer(kStatusOk);
}

Outcome ReaderModel::Amplifier(const Request& r) {
    if (r.params.size() != 1) return Bad();
    // Only 0 and 1 are accepted.
    if (r.params[0] > 1) return Outcome::Answer(kReaderOutOfRange);
    std::lock_guard lk(mu_);
    amplifier_ = r.params[0];
    return Outcome::Answer(kStatusOk);
}

// ---- Firmware update -------------------------------------------------------------------------

Outcome ReaderModel::UpdateError(std::uint8_t status) {
    // Every failure in the update flow, including malformed params, returns to Idle and drops the
    // partial image, so the host must start again from 0x00. Callers hold mu_.
    update_ = UpdateStep::Idle;
    image_.clear();
    return Outcome::Answer(status);
}

Outcome ReaderModel::FirmwareUpdate(const Request& r) {
    const ByteString& p = r.params;
    std::lock_guard lk(mu_);
    if (p.empty()) return UpdateError(kStatusBadParameters);
    switch (p[0]) {
        case 0x00: {
            if (p.size() != 1) return UpdateError(kStatusBadParameters);
            // 0x00 is accepted at any step and restarts the flow with a new random.
            const ByteString rn = Fresh(4);
            std::copy(rn.begin(), rn.end(), update_rn_.begin());
            update_ = UpdateStep::Requested;
            image_.clear();
            return Outcome::Answer(kStatusOk, rn);
        }
        case 0x01:
            if (p.size() != 5) return UpdateError(kStatusBadParameters);
            if (update_ != UpdateStep::Requested) return UpdateError(kReaderOutOfSequence);
            // The host must echo the random unchanged. A random of 11 22 33 44 needs {0x01, 0x11,
            // 0x22, 0x33, 0x44}.
            if (!std::equal(update_rn_.begin(), update_rn_.end(), p.begin() + 1)) {
                return UpdateError(kReaderCheckFailed);
            }
            update_ = UpdateStep::Checked;
            return Outcome::Answer(kStatusOk);
        case 0x02: {
            if (p.size() != 5) return UpdateError(kStatusBadParameters);
            if (update_ != UpdateStep::Checked) return UpdateError(kReaderOutOfSequence);
            // The declared image size is 32-bit big-endian and must be 1..kMaxImage.
            const std::size_t size = BigEndian(p, 1, 4);
            if (size == 0 || size > kMaxImage) return UpdateError(kReaderOutOfRange);
            image_size_ = size;
            next_packet_ = 0;
            image_.clear();
            update_ = UpdateStep::Receiving;
            return Outcome::Answer(kStatusOk);
        }
        case 0x03: {
            // Packet layout is {0x03, number hi, number lo, last flag 0 or 1, data...}. Numbers
            // start at 0 and rise by one. For example, a 10-byte image could go as packet 0 with 6
            // bytes and flag 0, then packet 1 with 4 bytes and flag 1.
            if (p.size() < 4 || p[3] > 1) return UpdateError(kStatusBadParameters);
            if (update_ != UpdateStep::Receiving) return UpdateError(kReaderOutOfSequence);
            const std::size_t bytes = p.size() - 4;
            if (BigEndian(p, 1, 2) != next_packet_ || image_.size() + bytes > image_size_) {
                return UpdateError(kReaderWrongPacket);
            }
            image_.insert(image_.end(), p.begin() + 4, p.end());
            ++next_packet_;
            if (p[3] == 1) {
                // A packet flagged as last must bring the total exactly to the declared size, or
                // the flow restarts.
                if (image_.size() != image_size_) return UpdateError(kReaderWrongPacket);
                update_ = UpdateStep::Received;
            }
            return Outcome::Answer(kStatusOk);
        }
        case 0x04:
            if (p.size() != 1) return UpdateError(kStatusBadParameters);
            if (update_ != UpdateStep::Received) return UpdateError(kReaderOutOfSequence);
            // The move leaves image_ in an unspecified state, and clear() makes it reliably empty.
            installed_ = std::move(image_);
            image_.clear();
            // Counts installs, and RlmInfo reports it capped at 255.
            ++updates_;
            update_ = UpdateStep::Idle;
            return Outcome::Answer(kStatusOk);
        default:
            return UpdateError(kStatusBadParameters);
    }
}

// ---- Security unit ---------------------------------------------------------------------------

ByteString ReaderModel::Fresh(std::size_t n) {
    // Each byte is uniform in 0..255. Every caller holds mu_, since rng_ is shared.
    ByteString out(n);
    std::uniform_int_distribution<int> byte(0, 0xFF);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng_));
    return out;
}

// An unknown type gives nullptr, which the command handlers answer with kReaderOutOfRange and the
// key accessors with an empty Block.
ReaderModel::KeySlot* ReaderModel::Slot(std::uint8_t type) {
    if (type == kKeyAuthenticate) return &auth_key_;
    if (type == kKeyIdentify) return &identify_key_;
    return nullptr;
}

const ReaderModel::KeySlot* ReaderModel::Slot(std::uint8_t type) const {
    // Reuses the non-const lookup, which only returns a pointer and modifies nothing.
    return const_cast<ReaderModel*>(this)->Slot(type);
}

Outcome ReaderModel::Random(const Request& r) {
    if (r.params.size() != 1) return Bad();
    // The count is one byte, so 1..255 random bytes can be requested.
    if (r.params[0] == 0) return Outcome::Answer(kReaderOutOfRange);
    std::lock_guard lk(mu_);
    return Outcome::Answer(kStatusOk, Fresh(r.params[0]));
}

Outcome ReaderModel::CertificateStep(const Request& r) {
    const ByteString& p = r.params;
    if (p.empty()) return Bad();
    std::lock_guard lk(mu_);
    // {0x00} returns a 16-byte application holding the serial from the start and 8 fresh bytes
    // from offset 8.
    if (p[0] == 0x00 && p.size() == 1) {
        Block app{};
        std::copy(kSerial.begin(), kSerial.end(), app.begin());
        const ByteString nonce = Fresh(8);
        std::copy(nonce.begin(), nonce.end(), app.begin() + 8);
        application_ = app;
        return Outcome::Answer(kStatusOk, {app.begin(), app.end()});
    }
    if (p[0] != 0x01) return Bad();
    if (!application_) return Outcome::Answer(kReaderOutOfSequence);
    // The certificate must be the SM4 encryption of that application under kIssuerKey. On a
    // mismatch the application is kept, so the host can try again.
    if (p.size() != 17 || !SameBlock(Sm4(kIssuerKey, application_->data()), p.data() + 1)) {
        return Outcome::Answer(kReaderCheckFailed);
    }
    certificate_.assign(p.begin() + 1, p.end());
    application_.reset();
    return Outcome::Answer(kStatusOk);
}

// Codes 0x12..0x14 authenticate with the authentication key, 0x15..0x17 identify with the
// identification key; identification requests carry the option byte in front.
Outcome ReaderModel::HandshakeRequest(const Request& r) {
    // Exactly one algorithm byte is accepted. The byte is stored as hs.option, which identify
    // tokens must repeat.
    if (r.params.size() != 1) return Bad();
    if (r.params[0] != kSm4Algorithm) return Outcome::Answer(kReaderOutOfRange);
    std::lock_guard lk(mu_);
    HandshakeState& hs = r.code == kAuthenticateRequest ? auth_ : identify_;
    const ByteString r1 = Fresh(16);
    // A new request restarts the flow and clears any earlier pass.
    hs = {Handshake::Challenged, {}, r.params[0], false};
    std::copy(r1.begin(), r1.end(), hs.r1.begin());
    return Outcome::Answer(kStatusOk, r1);
}

// Token1 is 32 bytes, with identify putting the option byte in front. The working key is used, so
// a downloaded but unsaved key takes effect at once.
Outcome ReaderModel::HandshakeToken(const Request& r) {
    const bool authenticate = r.code < kAuthenticateFinish;
    std::lock_guard lk(mu_);
    HandshakeState& hs = authenticate ? auth_ : identify_;
    const Block& key = (authenticate ? auth_key_ : identify_key_).working;
    if (hs.step != Handshake::Challenged) return Outcome::Answer(kReaderOutOfSequence);
    const std::size_t skip = authenticate ? 0 : 1;
    // A wrong length or option answers Bad and leaves the step unchanged, so the host can resend.
    if (r.params.size() != skip + 32 || (!authenticate && r.params[0] != hs.option)) return Bad();
    const std::uint8_t* token = r.params.data() + skip;
    // The first 16 token bytes must equal SM4(key, r1). A mismatch ends the handshake, and a new
    // request is needed.
    if (!SameBlock(Sm4(key, hs.r1.data()), token)) {
        hs.step = Handshake::Idle;
        return Outcome::Answer(kReaderCheckFailed);
    }
    hs.step = Handshake::Answered;
    // The reply is SM4(key, second 16 token bytes).
    const Block answer = Sm4(key, token + 16);
    return Outcome::Answer(kStatusOk, {answer.begin(), answer.end()});
}

Outcome ReaderModel::HandshakeFinish(const Request& r) {
    if (r.params.size() != 1) return Bad();
    std::lock_guard lk(mu_);
    HandshakeState& hs = r.code == kAuthenticateFinish ? auth_ : identify_;
    if (hs.step != Handshake::Answered) return Outcome::Answer(kReaderOutOfSequence);
    hs.step = Handshake::Idle;
    // The host's verdict byte is recorded: 0x00 passes, and any other value completes with passed
    // false.
    hs.passed = r.params[0] == 0x00;
    return Outcome::Answer(kStatusOk);
}

Outcome ReaderModel::KeyDownload(const Request& r) {
    const ByteString& p = r.params;
    // Layout is {type, key bytes..., xor of key bytes}. For example, key bytes 01 02 03 need check
    // byte 00.
    if (p.size() < 2) return Bad();
    std::lock_guard lk(mu_);
    KeySlot* slot = Slot(p[0]);
    if (slot == nullptr) return Outcome::Answer(kReaderOutOfRange);
    std::uint8_t check = 0;
    for (std::size_t i = 1; i + 1 < p.size(); ++i) check ^= p[i];
    if (check != p.back()) return Outcome::Answer(kReaderCheckFailed);
    // The checksum is tested before the length, so a good checksum with the wrong key length
    // answers kReaderOutOfRange.
    if (p.size() != 2 + slot->working.size()) return Outcome::Answer(kReaderOutOfRange);
    std::copy(p.begin() + 1, p.end() - 1, slot->working.begin());
    slot->unsaved = true;
    return Outcome::Answer(kStatusOk);
}

Outcome ReaderModel::KeySave(const Request& r) {
    if (r.params.size() != 1) return Bad();
    std::lock_guard lk(mu_);
    KeySlot* slot = Slot(r.params[0]);
    if (slot == nullptr) return Outcome::Answer(kReaderOutOfRange);
    // Saving needs a download since the last save or Reset.
    if (!slot->unsaved) return Outcome::Answer(kReaderOutOfSequence);
    slot->saved = slot->working;
    slot->unsaved = false;
    return Outcome::Answer(kStatusOk);
}

// ---- Radio tests -----------------------------------------------------------------------------

Outcome ReaderModel::TestLoop(std::uint8_t code, std::function<Reply(std::uint16_t run)> frame) {
    // The run number is 16 bits: it wraps to 0 after 65535.
    Loop loop = Loop::Counting(code, loop_period_, [frame = std::move(frame)](std::size_t turn) {
        return frame(static_cast<std::uint16_t>(turn));
    });
    // Answers kReaderLoopStarted at once and hands over the loop. loop_period_ is read here, and
    // both callers hold mu_.
    return Outcome{Reply{kReaderLoopStarted, {}}, std::move(loop), false};
}

Outcome ReaderModel::SingleCmdTest(const Request& r) {
    const ByteString& p = r.params;
    if (p.size() < 2 || (p[0] != kOnce && p[0] != kLoop)) return Bad();
    const ByteString cmd(p.begin() + 1, p.end());
    // Each frame is the run number big-endian followed by the echoed bytes. With cmd AA, run 258
    // gives 01 02 AA.
    auto frame = [cmd](std::uint16_t run) {
        ByteString data{static_cast<std::uint8_t>(run >> 8), static_cast<std::uint8_t>(run)};
        data.insert(data.end(), cmd.begin(), cmd.end());
        return Reply{kStatusOk, std::move(data)};
    };
    if (p[0] == kOnce) return Outcome{frame(0), std::nullopt, false};
    std::lock_guard lk(mu_);
    return TestLoop(r.code, frame);
}

Outcome ReaderModel::UserDefineTest(const Request& r) {
    if (!r.params.empty()) return Bad();
    // Power is read from the module before taking mu_, so the model's lock is not held during the
    // call.
    const std::uint8_t power = module_->power();
    std::lock_guard lk(mu_);
    return Outcome::Answer(kStatusOk, {power, antenna_, amplifier_});
}

Outcome ReaderModel::GbTest(const Request& r) {
    const ByteString& p = r.params;
    if (p.size() != 2 || (p[0] != kOnce && p[0] != kLoop)) return Bad();
    if (p[1] > 3) return Outcome::Answer(kReaderOutOfRange);
    const std::uint8_t variant = p[1];
    // Each frame is {variant, run hi, run lo, 0x00}.
    auto frame = [variant](std::uint16_t run) {
        return Reply{
            kStatusOk,
            {variant, static_cast<std::uint8_t>(run >> 8), static_cast<std::uint8_t>(run), 0x00}};
    };
    if (p[0] == kOnce) return Outcome{frame(0), std::nullopt, false};
    std::lock_guard lk(mu_);
    return TestLoop(r.code, frame);
}

Outcome ReaderModel::FrequencyDotTest(const Request& r) {
    const ByteString& p = r.params;
    if (p.size() != 5) return Bad();
    if (p[0] > 2) return Outcome::Answer(kReaderOutOfRange);
    std::lock_guard lk(mu_);
    // Stores the mode (0..2) and two 2-byte values for last_dot_test. The reply carries no data.
    dot_test_ = DotTest{p[0], {p[1], p[2]}, {p[3], p[4]}};
    return Outcome::Answer(kStatusOk);
}

Outcome ReaderModel::HopTest(const Request& r) {
    if (!r.params.empty()) return Bad();
    std::lock_guard lk(mu_);
    // Counts accepted hop tests for hop_tests().
    ++hop_tests_;
    return Outcome::Answer(kStatusOk);
}

// ---- Inspection ------------------------------------------------------------------------------

ByteString ReaderModel::Frequency() const {
    // Each accessor returns a copy taken under mu_, so a reader on another thread never sees a
    // value half-written by a handler.
    return LockedCopy(mu_, frequency_);
}

ByteString ReaderModel::Registers() const {
    return LockedCopy(mu_, working_);
}

ByteString ReaderModel::SavedRegisters() const {
    return LockedCopy(mu_, saved_);
}

bool ReaderModel::asleep() const {
    return LockedCopy(mu_, asleep_);
}

int ReaderModel::factory_resets() const {
    return LockedCopy(mu_, factory_resets_);
}

std::uint8_t ReaderModel::antenna() const {
    return LockedCopy(mu_, antenna_);
}

void ReaderModel::ConnectAntenna(int port, bool connected) {
    if (port < 1 || port > kAntennaPorts) return;
    // Port n maps to bit n-1. Port 3 sets 0x04. Ports outside 1..kAntennaPorts are ignored.
    const auto bit = static_cast<std::uint8_t>(1U << (port - 1));
    std::lock_guard lk(mu_);
    connected_ = static_cast<std::uint8_t>(connected ? connected_ | bit : connected_ & ~bit);
}

std::uint8_t ReaderModel::amplifier() const {
    return LockedCopy(mu_, amplifier_);
}

ReaderModel::UpdateStep ReaderModel::update_step() const {
    return LockedCopy(mu_, update_);
}

ByteString ReaderModel::InstalledImage() const {
    return LockedCopy(mu_, installed_);
}

int ReaderModel::updates_installed() const {
    return LockedCopy(mu_, updates_);
}

Block ReaderModel::Key(std::uint8_t type) const {
    std::lock_guard lk(mu_);
    const KeySlot* slot = Slot(type);
    // An unknown type gives a value-initialized Block.
    return slot != nullptr ? slot->working : Block{};
}

Block ReaderModel::SavedKey(std::uint8_t type) const {
    std::lock_guard lk(mu_);
    const KeySlot* slot = Slot(type);
    return slot != nullptr ? slot->saved : Block{};
}

ByteString ReaderModel::Certificate() const {
    return LockedCopy(mu_, certificate_);
}

bool ReaderModel::host_authenticated() const {
    std::lock_guard lk(mu_);
    // Stays set until the next authenticate request restarts the handshake.
    return auth_.passed;
}

bool ReaderModel::host_identified() const {
    std::lock_guard lk(mu_);
    return identify_.passed;
}

std::optional<ReaderModel::DotTest> ReaderModel::last_dot_test() const {
    return LockedCopy(mu_, dot_test_);
}

int ReaderModel::hop_tests() const {
    return LockedCopy(mu_, hop_tests_);
}

void ReaderModel::SetLoopPeriod(std::chrono::milliseconds period) {
    std::lock_guard lk(mu_);
    // Read by TestLoop when it builds a loop.
    loop_period_ = period;
}

}  // namespace karvello::sim
