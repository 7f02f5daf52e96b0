// The HF field of the virtual module: ISO 14443A cards and ISO 15693 tags in front of the HF
// antenna, and the module's HF amplifier setting. Install() registers the HF commands on a
// VirtualModule; the public API lets tests and the CLI place, remove and inspect cards and tags.
//
// Everything below is this simulator's reading of the commands: the layouts of data fields,
// the status values and the front-end switching are the module model's own, not something the
// driver relies on.
//
// Front end. Codes 0x20..0x25 mean UHF, ISO 14443A or ISO 15693 operations depending on the
// module's current front end (VirtualModule::SetFrontEnd). The HF commands move it:
//   0x30..0x36 (ISO 14443A only)   select ISO 14443A;
//   0x90 HF amplifier              selects ISO 14443A when the front end is UHF (an HF protocol
//                                  stays as it is);
//   0x91 HF inventory              selects the protocol of what it finds: ISO 14443A for cards
//                                  only, ISO 15693 for tags only; with both or nothing it acts
//                                  as 0x90 does.
// Nothing selects ISO 15693 or UHF implicitly otherwise: tests and the CLI call
// VirtualModule::SetFrontEnd(FrontEnd::Iso15693) (or Uhf) to drive those codes.
//
// Status bytes answered (besides the HF inventory's, below):
//   0x00 kStatusOk               done (data as described per command)
//   0x01 kHfLoopStarted          a loop start was accepted; its frames follow until stop
//   0x01 kHfUnaddressedReadDone  a Once non-addressed ISO 15693 block read (0x22 and 0x23 with
//                                request flags 0x20) succeeded: this module reports it with 1
//   0x02 kHfNoTag                no card or tag answers (none in the field, none with that UID,
//                                every ISO 15693 tag quiet for a non-addressed request)
//   0x03 kHfBlockOutOfRange      a block (or block range) beyond the card's or tag's memory
//   0x04 kHfBlockLocked          an ISO 15693 write or lock of a locked block
//   0x07 kHfAuthFailed           an ISO 14443A password that does not match the card's
//   0xFD kStatusBadParameters    parameter bytes that do not fit the command: wrong length, a
//                                mode byte other than 00/01 (the two inventories with a free
//                                mode byte excepted), unknown request flags or ISO command byte
// The loop start of a non-addressed ISO 15693 read of one block is acknowledged with 0x00
// instead of 0x01; every other loop start with 0x01.
//
// Mode byte: 00 runs the operation once; 01 starts a loop. The HF inventory (0x91) and the
// ISO 15693 inventory (0x20) take any non-zero mode as a loop start.
//
// Which card or tag a request acts on. Inventories and find tag: the first one in placing order
// for a Once request, and the next one in turn on each frame of a loop. ISO 14443A block,
// counter, privacy, login and transparent requests: the first card placed. ISO 15693 addressed
// requests (flags 0x22): the tag with that UID, quiet or not; non-addressed (flags 0x20): the
// first tag that is not quiet. Inventories skip quiet ISO 15693 tags. A loop frame that finds
// nothing carries kHfNoTag and no data.
//
// ISO 14443A cards. A UID (4, 7 or 10 bytes), ATQA and SAK, 4-byte blocks, a 24-bit counter of
// successful block reads (0x30, 0x31), a 4-byte password guarding the blocks from protect_from
// on (and enabling privacy), a privacy state and a login state. A logged-in card takes any
// password. A card in privacy mode reports an all-zero UID of its UID's length until a login.
// Removing a card ends its login.
//
// Requests (bytes after the code) and data fields:
//   0x91 mode                  HF inventory: 00 cards only: entry of the first card;
//                              05 tags only: UID of the first tag; 06 both: card entry then tag
//                              UID; kHfNoTag when neither answers. entry = uid length, uid
//   0x22 mode                  ISO 14443A inventory: entry
//   0x23 mode                  find tag: ATQA (2), SAK, entry
//   0x30 mode pwd(4) block     read one block: its 4 bytes
//   0x31 mode pwd(4) block cnt read cnt blocks (cnt >= 1): 4 x cnt bytes
//   0x32 mode pwd(4) block data(4)   write one block: no data
//   0x33 mode pwd(4)           read counter: 3 bytes, least significant first (no password)
//   0x34 mode pwd(4)           enable privacy: no data
//   0x35 mode pwd(4)           login: no data (a wrong password also ends a login)
//   0x36 mode n option data(n) transparent exchange: the n data bytes echoed, as a card that
//                              mirrors its input would answer; option is not interpreted
//   0x90 amp                   HF amplifier: stores amp (no mode byte, no loop), no data
//
// ISO 15693 tags. An 8-byte UID (in the order the driver sends it), 4-byte blocks, a lock bit
// per block, a quiet state. A stay-quiet tag keeps out of inventories and non-addressed requests
// until WakeTags() (the field switched off and on) or until it is placed again.
//   0x20 mode                                      inventory: the tag's UID (8)
//   0x21 mode 22 02 uid                            stay quiet: no data
//   0x22 mode flags 20 [uid] block                 read one block: its 4 bytes
//   0x23 mode flags 23 [uid] block cnt             read cnt + 1 blocks (ISO's count): 4 x (cnt+1)
//   0x24 mode flags 21 [uid] block data(4)         write one block: no data
//   0x25 mode flags 22 [uid] block                 lock one block: no data
// flags 22 carries the 8 uid bytes, flags 20 none. No tag-side CRC is expected.
//
// Every loop repeats its operation on each frame, one frame per loop period, until stopped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/iso15693.h"
#include "sim/model.h"
#include "sim/virtual_module.h"

namespace karvello::sim {

inline constexpr std::uint8_t kHfLoopStarted = kStatusLoopStarted;
inline constexpr std::uint8_t kHfUnaddressedReadDone = 0x01;
inline constexpr std::uint8_t kHfNoTag = kStatusNoTag;
inline constexpr std::uint8_t kHfBlockOutOfRange = kStatusBeyondMemory;
inline constexpr std::uint8_t kHfBlockLocked = kStatusLocked;
inline constexpr std::uint8_t kHfAuthFailed = 0x07;
// HF inventory (0x91) results.
inline constexpr std::uint8_t kHfFoundCard = 0x00;
inline constexpr std::uint8_t kHfFoundTag = 0x05;
inline constexpr std::uint8_t kHfFoundBoth = 0x06;

using ByteString = std::vector<std::uint8_t>;
using HfBlock = std::array<std::uint8_t, 4>;
using Uid15693 = std::array<std::uint8_t, protocol::iso15693::kUidLength>;

struct Card14443A {
    ByteString uid;
    std::array<std::uint8_t, 2> atqa{0x44, 0x00};
    std::uint8_t sak = 0x00;
    std::vector<HfBlock> blocks;
    std::uint32_t counter = 0;  // 24 bits, wraps
    std::array<std::uint8_t, 4> password{0xFF, 0xFF, 0xFF, 0xFF};
    std::size_t protect_from = std::numeric_limits<std::size_t>::max();  // none guarded
    bool privacy = false;
    bool logged_in = false;

    // A card with this UID and `blocks` zeroed blocks, nothing guarded.
    static Card14443A Make(ByteString uid, std::size_t blocks = 45);
    // uid length, then the UID as the card reports it (zeros in privacy mode until a login).
    ByteString Entry() const;
};

struct Tag15693 {
    Uid15693 uid{};
    std::vector<HfBlock> blocks;
    std::vector<bool> locked;  // one per block
    bool quiet = false;

    // A tag with this UID and `blocks` zeroed, unlocked blocks.
    static Tag15693 Make(const Uid15693& uid, std::size_t blocks = 28);
};

class HfField : public Model {
public:
    HfField() = default;
    HfField(const HfField&) = delete;
    HfField& operator=(const HfField&) = delete;

    // Registers the HF commands: 0x30..0x36, 0x90 and 0x91 on every front end, 0x22 and 0x23
    // for ISO 14443A, 0x20..0x25 for ISO 15693. The field must outlive the module's service
    // thread.
    void Install(VirtualModule& module) override;

    // Cards and tags, each in placing order. Placing ends a card's login and wakes a tag.
    void Place(Card14443A card);
    void Place(Tag15693 tag);
    bool RemoveCard(const ByteString& uid);  // false when no card has this UID
    bool RemoveTag(const Uid15693& uid);     // false when no tag has this UID
    void Clear();
    std::vector<Card14443A> Cards() const;
    std::vector<Tag15693> Tags() const;
    std::optional<Card14443A> FindCard(const ByteString& uid) const;
    std::optional<Tag15693> FindTag(const Uid15693& uid) const;
    // Every quiet ISO 15693 tag answers again.
    void WakeTags();

    // The last value the HF amplifier command stored (initially 0).
    std::uint8_t amplifier() const;
    // Time between two frames of a running loop (default 10 ms).
    void SetLoopPeriod(std::chrono::milliseconds period);

    // The command tables' rows, defined with the tables in hf_field.cpp.
    struct CardCommand;  // an ISO 14443A command on the first card
    struct TagCommand;   // an ISO 15693 command on one tag

private:
    // One run of a parsed operation; `turn` counts the frames of a loop (0 for a Once request).
    using Action = std::function<Reply(std::size_t turn)>;
    struct Parsed {
        Action action;
        bool loop = false;
        std::uint8_t once_done = kStatusOk;          // a successful Once run reports this
        std::uint8_t loop_started = kHfLoopStarted;  // a loop start is acknowledged with this
    };
    Outcome Serve(const Request& req, const std::optional<Parsed>& parsed);
    void EnterHf();
    Outcome HfInventory(const Request& req);
    Outcome Amplifier(const Request& req);
    std::optional<Parsed> CardInventory(const Request& req, bool with_type);
    std::optional<Parsed> OnCard(const Request& req, const CardCommand& cmd);
    std::optional<Parsed> TagInventory(const Request& req);
    std::optional<Parsed> OnTag(const Request& req, const TagCommand& cmd);

    std::vector<std::size_t> AwakeTags() const;  // caller holds mu_

    VirtualModule* module_ = nullptr;
    mutable std::mutex mu_;
    std::vector<Card14443A> cards_;
    std::vector<Tag15693> tags_;
    std::uint8_t amplifier_ = 0;
    std::chrono::milliseconds loop_period_{10};
};

}  // namespace karvello::sim
