// The UHF field of the virtual module: a population of EPC Gen2 tags in front of the antenna,
// the module's select rules, and the module's own super memory. Install() registers the UHF
// tag commands on a VirtualModule; the public API lets tests and the CLI place, remove and
// inspect tags.
//
// Everything below is this simulator's reading of the commands: the layouts of data fields and
// the status values are the module model's own, not something the driver relies on.
//
// Tags. Four banks of 16-bit words, stored big-endian (two bytes a word):
//   0 reserved  word 0-1 kill password, word 2-3 access password
//   1 EPC       word 0 StoredCRC (CRC-16 over PC and EPC, kept current), word 1 PC (bits 15..11:
//               EPC length in words), word 2.. EPC
//   2 TID       as placed
//   3 user      as placed (zeros by default)
// Each bank has a lock state. A locked bank (temporary or permanent) refuses writes and erases;
// a locked reserved bank refuses reads as well. A killed tag stays in Tags() with killed = true
// and takes part in nothing any more.
//
// Status bytes answered:
//   0x00 kStatusOk              done (data as described per command)
//   0x01 kStatusLoopStarted     a loop start was accepted; its frames follow until stop
//   0x02 kStatusNoTag           no tag takes part, or none has the requested identifier
//   0x03 kStatusMemoryOverrun   an address or count outside the bank (or an unknown bank)
//   0x04 kStatusMemoryLocked    the bank is locked, or a permanent lock state would change
//   0x05 kStatusKillRefused     the tag's kill password is zero (Gen2 tags cannot be killed then)
//   0xFD kStatusBadParameters   parameter bytes that do not fit the command, a mode byte with
//                               unknown bits, or a reply that would not fit a frame
//
// Mode bytes. 0x24..0x28: bit 0 the request ends with the target's identifier, bit 1 loop.
// 0x23: bit 0 two banks, bit 1 loop. 0x61, 0x62, 0x70, 0x71: 0x00 once, 0x02 loop. 0x22: 0x00
// one tag, 0x02 many tags; with bit 0 set the request starts the inventory loop, one tag per
// frame (0x01) or many tags per frame (0x03).
//
// Which tag a request acts on. WithEpc (mode bit 0): the live tag whose EPC, or whose PC + EPC,
// equals the identifier bytes; select rules do not apply. Without: the tags that take part
// under the select rules, in placing order; a Once request takes the first, each frame of a loop
// the next one in turn. A loop frame finding no tag carries kStatusNoTag and no data.
//
// Select (0x20: selType bank target action ptr(2) len mask(n) truncate flagAB, n = (len+7)/8).
// A rule is kept per selType; adding one with a known selType replaces it in place. A tag
// matches a rule when the len bits of its bank starting at bit ptr (bit 0 = most significant
// bit of word 0) equal the first len bits of the mask; a comparison that would run past the bank
// does not match, len 0 always matches. With no rule every live tag takes part; otherwise each
// tag's selected flag starts deasserted and the rules are applied in order, with the Gen2 select
// actions (matching / not matching): 0 assert/deassert, 1 assert/-, 2 -/deassert, 3 negate/-,
// 4 deassert/assert, 5 deassert/-, 6 -/assert, 7 -/negate; the tags whose flag ends asserted
// take part. target and flagAB are kept but every rule acts on the one selected flag;
// truncate is kept and ignored. Unknown bank (> 3) or action (> 7): kStatusBadParameters.
// 0x21 selType deletes that rule (0xFF deletes all); status 0 either way.
//
// Data fields:
//   record     = u, PC(2), EPC(u - 2)                   one tag (u = its PC + EPC byte count)
//   inventory  one tag: record; many tags: N, N records
//              With reporting on (SetReport), each inventory record is followed by the tag's
//              RSSI (one signed byte, dBm) and then its antenna port (one byte), as chosen; u
//              still counts PC and EPC only. In layout terms (layers/include/karvello/read.h): one
//              tag "len pc epc rssi antenna", many tags "count len pc epc rssi antenna"; with
//              reporting off (the default) "len pc epc" and "count len pc epc".
//   read (0x24)         the words read, 2 x count bytes; count 0 reads to the end of the bank
//   write, erase, lock, kill (0x25..0x28)                 the target's record
//   multi-tag (0x23)    N, then per tag: record, d1, d1 bytes [, d2, d2 bytes for two banks];
//                       tags whose bank cannot be read are left out, count 0 reads to the end
//   user special (0x71 user indicate)  record, then `indicate` words of the user bank from
//                       word `user` (indicate 0: to the end)
//   secure parameter (0x70 para)  the block is kept (SecureParameters()); the data field is
//                       its CRC-16, high byte first, so the host can confirm what arrived
//   super write (0x61 ptr(2) cnt(2) data)  writes the module's own memory of kSuperWords words
//   super read (0x62 ptr(2) cnt(2))  the words read
// Erase writes zero words. Lock config: 0 unlock, 1 permanently unlocked, 2 lock, 3 permanently
// locked (the Gen2 pwd-write / permalock bit pair); other values kStatusBadParameters.
//
// Every loop repeats its operation on each frame, one frame per loop period, until stopped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/model.h"
#include "sim/virtual_module.h"

namespace karvello::sim {

inline constexpr std::uint8_t kStatusMemoryOverrun = kStatusBeyondMemory;
inline constexpr std::uint8_t kStatusMemoryLocked = kStatusLocked;
inline constexpr std::uint8_t kStatusKillRefused = 0x05;

enum class Bank : std::uint8_t { Reserved = 0, Epc = 1, Tid = 2, User = 3 };
inline constexpr int kBanks = 4;

enum class LockState : std::uint8_t {
    Unlocked = 0,
    PermaUnlocked = 1,
    Locked = 2,
    PermaLocked = 3
};

using ByteString = std::vector<std::uint8_t>;

struct Tag {
    std::array<ByteString, kBanks> banks;  // two bytes a word, most significant first
    std::array<LockState, kBanks> locks{};
    bool killed = false;
    // What an inventory reports for this tag when reporting is on.
    std::int8_t rssi = -60;
    std::uint8_t antenna = 1;

    // A tag with this EPC (an odd byte count is padded with a zero byte), TID bytes, a zeroed
    // user bank of user_words words and the two passwords.
    static Tag Make(ByteString epc,
                    ByteString tid = {0xE2, 0x80, 0x11, 0x05, 0x20, 0x00, 0x00, 0x01},
                    std::size_t user_words = 32, std::uint32_t kill_password = 0x4B494C4C,
                    std::uint32_t access_password = 0);

    std::uint16_t Pc() const;
    ByteString Epc() const;     // the EPC words the PC announces (as far as the bank holds them)
    ByteString Record() const;  // u, PC, EPC
    std::uint32_t KillPassword() const;
    std::uint32_t AccessPassword() const;
    ByteString& bank(Bank b) { return banks[static_cast<int>(b)]; }
    const ByteString& bank(Bank b) const { return banks[static_cast<int>(b)]; }
    // The words of a bank from word `word`, `count` words (0: to the end). Status as answered.
    std::uint8_t Read(std::uint8_t bank, std::size_t word, std::size_t count,
                      ByteString& out) const;
    // Writes whole words (bytes.size() even) from word `word`; keeps StoredCRC current.
    std::uint8_t Write(std::uint8_t bank, std::size_t word, const ByteString& bytes);
    void UpdateStoredCrc();
};

struct SelectRule {
    std::uint8_t sel_type = 0;
    std::uint8_t bank = 0;
    std::uint8_t target = 0;
    std::uint8_t action = 0;
    std::uint16_t ptr = 0;
    std::uint8_t len = 0;
    ByteString mask;  // (len + 7) / 8 bytes
    std::uint8_t truncate = 0;
    std::uint8_t flag_ab = 0;

    bool Matches(const Tag& tag) const;
};

class UhfField : public Model {
public:
    static constexpr std::size_t kSuperWords = 4096;

    UhfField() = default;
    UhfField(const UhfField&) = delete;
    UhfField& operator=(const UhfField&) = delete;

    // Registers the UHF tag commands (0x20..0x28, 0x61, 0x62, 0x70, 0x71) for the UHF front end.
    // The field must outlive the module's service thread.
    void Install(VirtualModule& module) override;

    // Tags, in placing order.
    void Place(Tag tag);
    bool Remove(const ByteString& epc);  // the first tag with this EPC; false when none
    void Clear();
    std::vector<Tag> Tags() const;
    std::optional<Tag> Find(const ByteString& epc) const;
    // The EPCs of the live tags that take part under the current select rules.
    std::vector<ByteString> Participants() const;

    std::vector<SelectRule> Rules() const;
    void ClearRules();
    ByteString SecureParameters() const;
    ByteString SuperMemory(std::size_t word, std::size_t count) const;

    // Time between two frames of a running loop (default 10 ms).
    void SetLoopPeriod(std::chrono::milliseconds period);
    // Whether inventory records carry the tag's RSSI byte and antenna byte (default: neither).
    void SetReport(bool rssi, bool antenna);

private:
    // One run of a parsed operation; `turn` counts the runs of a loop (0 for a Once request).
    using Action = std::function<Reply(std::size_t turn)>;
    struct Parsed {
        Action action;
        bool loop = false;
    };
    using Parser = std::optional<Parsed> (UhfField::*)(const Request&);

    Outcome Serve(const Request& req, const std::optional<Parsed>& parsed);
    Outcome AddSelect(const Request& req);
    Outcome DeleteSelect(const Request& req);
    std::optional<Parsed> Inventory(const Request& req);
    std::optional<Parsed> TagMemory(const Request& req);
    std::optional<Parsed> MultiBank(const Request& req);
    std::optional<Parsed> LockOrKill(const Request& req);
    std::optional<Parsed> SecureParameter(const Request& req);
    std::optional<Parsed> UserSpecial(const Request& req);
    std::optional<Parsed> SuperWrite(const Request& req);
    std::optional<Parsed> SuperRead(const Request& req);

    // Index of the tag a request acts on (caller holds mu_): the identified one, or the turn-th
    // participant.
    std::optional<std::size_t> Target(const std::optional<ByteString>& uii, std::size_t turn) const;
    std::vector<std::size_t> ParticipantIndices() const;

    mutable std::mutex mu_;
    std::vector<Tag> tags_;
    std::vector<SelectRule> rules_;
    ByteString secure_parameters_;
    ByteString super_ = ByteString(2 * kSuperWords, 0);
    std::chrono::milliseconds loop_period_{10};
    bool report_rssi_ = false;
    bool report_antenna_ = false;
};

}  // namespace karvello::sim
