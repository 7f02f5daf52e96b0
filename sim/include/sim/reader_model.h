// The reader side of the virtual module: identity, frequency plan, register file, sleep, factory
// reset, antenna, amplifier, firmware update, the security unit and the radio tests. Install()
// registers their commands (codes 0x00, 0x02..0x05, 0x07..0x19, 0x80..0x85) on a VirtualModule
// for every front end; the public API lets tests and the CLI inspect and set the state. Output
// power (0x01) and stop (0x06) stay the core's: the power is the module's own, and stop ends
// whatever loop runs, test loops included.
//
// Everything below is this simulator's reading of the commands: layouts of data fields, value
// ranges and status values are the model's own, not something the driver relies on.
//
// Status bytes answered:
//   0x00 kStatusOk               done
//   0x01 kReaderLoopStarted      a test loop started; its frames follow until stop
//   0x11 kReaderOutOfRange       a value outside what the module accepts (power, antenna,
//                                amplifier, random length, image size, key type or length,
//                                test variant)
//   0x12 kReaderUnknownRegister  a register access outside the register file
//   0x13 kReaderOutOfSequence    a step without the step that must come before it
//   0x14 kReaderCheckFailed      a value that fails its check: factory-reset answer, update
//                                random, certificate signature, handshake token, key check byte
//   0x15 kReaderWrongPacket      a firmware packet with another index than the next one, bytes
//                                beyond the announced size, or a last packet short of it
//   0xFD kStatusBadParameters    parameter bytes that do not fit the command or its mode byte
//
// Data fields and rules, per code (multi-byte numbers are big-endian, element 0 first):
//   0x00 online       answers the 4-byte serial number.
//   0x01 power        the core's (VirtualModule): 00: the power byte. 01 p: p in 5..33 (dBm)
//                     is stored, else out of range.
//   0x02 frequency    00: the 8-byte plan record (freMode freBase freStr(2) freDec freCh freSpc
//                     freHop) as last set. 01 + 8 bytes: stored unchanged.
//   0x03 RLM info     16 bytes: model "KRV-M100", hardware version (2), firmware version (2,
//                     major minor; the minor counts installed updates), serial number (4).
//   0x04 registers    a file of kRegisterBytes bytes, byte addresses 0..kRegisterBytes - 1, in
//                     three copies: working, saved and factory. 00 addr(2) len(2): len working
//                     bytes from addr (len 0 is a bad parameter). 01 addr(2) len(2) values: the
//                     values, whose count must equal len's low byte (its high byte is not
//                     counted, as the driver sends it), go to the working copy. 02: working ->
//                     saved. 03: saved -> working (unsaved changes are dropped). A range that
//                     leaves the file is an unknown register.
//   0x05 sleep        answers status 0, ends a running loop and sleeps. A sleeping module
//                     answers nothing: the first frame that arrives wakes it and is lost (the
//                     line activity is the wake-up; the frame is not executed), the next one is
//                     served. Reset() wakes it too. So a plain stop, sent twice, wakes a
//                     sleeping module with its first frame and is answered for the second.
//   0x07 factory      00: a fresh random RN32 (4 bytes) each time, replacing any earlier one.
//        reset        01 a0..a3: ai must be FactoryResetAnswerByte(RN32[i]) (the mapping the
//                     driver applies); the RN32 is used up either way. On a match: power, plan,
//                     all register copies, antenna and amplifier go back to factory values and
//                     an update in progress is dropped; keys and the certificate are kept.
//                     Without a pending RN32: out of sequence.
//   0x08 antenna      00: one byte, bit n - 1 set when port n (1..4) has an antenna connected.
//                     01 n: selects port n (1..4), else out of range.
//   0x80 amplifier    amp 0x00 off, 0x01 on, else out of range.
//   0x09 firmware     a state machine: Idle -> Requested -> Checked -> Receiving -> Received.
//        update       00 (any state): restarts, answers a fresh 4-byte random rn. 01 rn: must
//                     be Requested and rn the one handed out. 02 size(4): must be Checked, size
//                     1..kMaxImage. 03 index(2) last data: must be Receiving, index the next
//                     one (from 0), last 0x00 (more follow) or 0x01 (final packet, which must
//                     complete the size). 04: must be Received; installs the image (see
//                     InstalledImage()). Every error status ends the update in progress
//                     (back to Idle): start again with 00.
//   0x10..0x19        the security unit, with a scheme of this simulator's own (below).
//   0x81..0x85        radio tests (below).
//
// Security unit. SM4 stands for one block encrypted with the cipher of the secure channel.
//   Keys: two kinds of 16-byte key, type 0x01 authentication and 0x02 identification, each in a
//   working and a saved copy, both kFactoryAuthKey / kFactoryIdentifyKey to begin with.
//   0x10 option        option random bytes (1..255; 0 is out of range).
//   0x11 00            application data: the serial number, 4 zero bytes and 8 fresh random
//                      bytes (16 bytes); it replaces any earlier application.
//   0x11 01 sign       sign must be SM4(kIssuerKey, application data) (16 bytes) of the pending
//                      application: the certificate is stored and the application used up.
//                      No pending application: out of sequence.
//   0x12 alg           alg 0x01 (SM4) only. Answers a fresh 16-byte challenge R1.
//   0x13 token1        token1 = SM4(K, R1) || R2, 32 bytes, K the working authentication key
//                      and R2 the host's own challenge. Answers SM4(K, R2), which the host
//                      checks. A wrong first half: check failed, handshake over.
//   0x14 authRes       the host's verdict: 0x00 marks the host authenticated, anything else
//                      clears it. Status 0 either way; out of sequence before a good token.
//   0x15..0x17         the same three steps with the identification key: 0x15 option (0x01
//                      only), 0x16 option token1 (option as in 0x15), 0x17 identifyRes.
//   0x18 type key chk  key 16 bytes, chk the exclusive-or of the key bytes (else check failed):
//                      becomes the working key of its type at once.
//   0x19 type          saves the working key of that type; out of sequence unless a key of
//                      that type was downloaded since the last save. Reset() goes back to the
//                      saved keys.
//
// Radio tests (0x81 and 0x83: mode 00 once, 02 loop start answered kReaderLoopStarted, then one
// frame per loop period until stop, each with status 0):
//   0x81 00/02 cmd     cmd (at least one byte) is "transmitted": a once answer and every loop
//                      frame carry a 2-byte run number (from 0) followed by cmd.
//   0x82               answers power, selected antenna and amplifier (3 bytes).
//   0x83 00/02 gbMode  gbMode 0..3: answer / loop frames gbMode, run number (2), verdict 0x00.
//   0x84 dotMode a(2) b(2)  dotMode 0..2; the settings are kept (last_dot_test()).
//   0x85               counts the hopping tests run (hop_tests()).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "sim/model.h"
#include "sim/virtual_module.h"

namespace karvello::sim {

inline constexpr std::uint8_t kReaderLoopStarted = kStatusLoopStarted;
inline constexpr std::uint8_t kReaderOutOfRange = kStatusOutOfRange;
inline constexpr std::uint8_t kReaderUnknownRegister = 0x12;
inline constexpr std::uint8_t kReaderOutOfSequence = 0x13;
inline constexpr std::uint8_t kReaderCheckFailed = 0x14;
inline constexpr std::uint8_t kReaderWrongPacket = 0x15;

class ReaderModel : public Model {
public:
    using Block = std::array<std::uint8_t, 16>;
    using ByteString = std::vector<std::uint8_t>;

    static constexpr std::size_t kRegisterBytes = 64;
    static constexpr std::uint8_t kFactoryPower = VirtualModule::kInitialPower;
    static constexpr int kAntennaPorts = 4;
    static constexpr std::uint8_t kInitialAntennas = 0x01;  // bit n - 1: port n has an antenna
    static constexpr std::size_t kMaxImage = std::size_t{1} << 20;
    static constexpr std::uint8_t kKeyAuthenticate = 0x01;
    static constexpr std::uint8_t kKeyIdentify = 0x02;
    static constexpr std::array<std::uint8_t, 4> kSerial{0x20, 0x24, 0x00, 0x01};
    // The key of the authority whose signatures 0x11 01 accepts.
    static constexpr Block kIssuerKey{0x49, 0x53, 0x53, 0x55, 0x45, 0x52, 0x2D, 0x4B,
                                      0x45, 0x59, 0x2D, 0x30, 0x30, 0x30, 0x30, 0x31};
    static constexpr Block kFactoryAuthKey{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                           0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
    static constexpr Block kFactoryIdentifyKey{0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D,
                                               0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D};

    enum class UpdateStep : std::uint8_t { Idle, Requested, Checked, Receiving, Received };

    struct DotTest {
        std::uint8_t mode = 0;
        std::array<std::uint8_t, 2> a{};
        std::array<std::uint8_t, 2> b{};
    };

    ReaderModel();
    ReaderModel(const ReaderModel&) = delete;
    ReaderModel& operator=(const ReaderModel&) = delete;

    // Registers the reader commands on every front end and the sleep gate. The model must
    // outlive the module's service thread.
    void Install(VirtualModule& module) override;

    // Power cycle: wakes the module, reloads the working registers and keys from their saved
    // copies, and drops handshakes, pending randoms and an update in progress.
    void Reset();

    ByteString Frequency() const;
    static ByteString FactoryFrequency();
    ByteString RlmInfo() const;
    ByteString Registers() const;  // the working copy
    ByteString SavedRegisters() const;
    static ByteString FactoryRegisters();
    bool asleep() const;
    int factory_resets() const;
    std::uint8_t antenna() const;
    void ConnectAntenna(int port, bool connected);  // port 1..kAntennaPorts
    std::uint8_t amplifier() const;

    UpdateStep update_step() const;
    ByteString InstalledImage() const;  // empty until an update is finished
    int updates_installed() const;

    Block Key(std::uint8_t type) const;  // working copy
    Block SavedKey(std::uint8_t type) const;
    ByteString Certificate() const;  // empty until one is downloaded
    bool host_authenticated() const;
    bool host_identified() const;

    std::optional<DotTest> last_dot_test() const;
    int hop_tests() const;
    // Time between two frames of a test loop (default 10 ms).
    void SetLoopPeriod(std::chrono::milliseconds period);

private:
    enum class Handshake : std::uint8_t { Idle, Challenged, Answered };
    struct HandshakeState {
        Handshake step = Handshake::Idle;
        Block r1{};
        std::uint8_t option = 0;
        bool passed = false;
    };
    struct KeySlot {
        Block working{};
        Block saved{};
        bool unsaved = false;
    };

    Outcome Online(const Request& r);
    Outcome FrequencyPlan(const Request& r);
    Outcome Rlm(const Request& r);
    Outcome RegisterFile(const Request& r);
    Outcome Sleep(const Request& r);
    Outcome FactoryReset(const Request& r);
    Outcome Antenna(const Request& r);
    Outcome Amplifier(const Request& r);
    Outcome FirmwareUpdate(const Request& r);
    Outcome Random(const Request& r);
    Outcome CertificateStep(const Request& r);
    Outcome HandshakeRequest(const Request& r);
    Outcome HandshakeToken(const Request& r);
    Outcome HandshakeFinish(const Request& r);
    Outcome KeyDownload(const Request& r);
    Outcome KeySave(const Request& r);
    Outcome SingleCmdTest(const Request& r);
    Outcome UserDefineTest(const Request& r);
    Outcome GbTest(const Request& r);
    Outcome FrequencyDotTest(const Request& r);
    Outcome HopTest(const Request& r);

    // Callers hold mu_.
    Outcome UpdateError(std::uint8_t status);
    ByteString Fresh(std::size_t n);
    KeySlot* Slot(std::uint8_t type);
    const KeySlot* Slot(std::uint8_t type) const;
    Outcome TestLoop(std::uint8_t code, std::function<Reply(std::uint16_t run)> frame);

    VirtualModule* module_ = nullptr;

    mutable std::mutex mu_;
    std::mt19937 rng_;
    ByteString frequency_;
    ByteString working_;
    ByteString saved_;
    bool asleep_ = false;
    std::optional<std::array<std::uint8_t, 4>> reset_rn_;
    int factory_resets_ = 0;
    std::uint8_t antenna_ = 1;
    std::uint8_t connected_ = kInitialAntennas;
    std::uint8_t amplifier_ = 0;

    UpdateStep update_ = UpdateStep::Idle;
    std::array<std::uint8_t, 4> update_rn_{};
    std::size_t image_size_ = 0;
    std::uint16_t next_packet_ = 0;
    ByteString image_;
    ByteString installed_;
    int updates_ = 0;

    std::optional<Block> application_;
    ByteString certificate_;
    HandshakeState auth_;
    HandshakeState identify_;
    KeySlot auth_key_;
    KeySlot identify_key_;

    std::optional<DotTest> dot_test_;
    int hop_tests_ = 0;
    std::chrono::milliseconds loop_period_{10};
};

}  // namespace karvello::sim
