/*
 * Simulates the HF side of a reader module: a field of ISO 14443A cards and ISO 15693 tags held
 * under one mutex, and the handlers that answer the HF, 14443A and 15693 command codes against
 * that field. Install registers one handler per code. Each handler parses its request into an
 * Action and a loop flag. Serve then either runs the action once or returns a Loop that runs it
 * again on every frame with a rising turn number. Actions take mu_ only while they run, so Place,
 * Remove and Clear can change the field between frames. Card commands act on the front card of the
 * list. Tag commands act on the tag with a given UID or on the first awake tag. Some handlers also
 * move the module's front end the way a real module would.
 */
#include "sim/hf_field.h"

#include <algorithm>
#include <utility>

#include "locked.h"
#include "protocol/iso15693.h"

namespace karvello::sim {
namespace {

using protocol::Op;
namespace iso15693 = protocol::iso15693;

// ISO 14443A requests: mode, password (4), then block, cnt or data.
constexpr std::size_t kPasswordAt = 1;
// After the mode byte (offset 0) and the 4-byte password (offsets 1..4).
constexpr std::size_t kCardBlockAt = 5;
constexpr std::size_t kBlockLen = 4;
// The read counter holds 24 bits: one more than 0xFFFFFF wraps it to 0.
constexpr std::uint32_t kCounterMask = 0xFFFFFF;

// The mode byte as a loop flag: 00 once, 01 loop; with any_loop every non-zero mode is a loop.
std::optional<bool> LoopOf(const Request& req, bool any_loop = false) {
    // With no mode byte the request is unparsable, and Serve answers it with bad parameters.
    if (req.params.empty()) return std::nullopt;
    const std::uint8_t mode = req.params[0];
    // Mode 2 is rejected by default, but with any_loop it counts as a loop.
    if (mode > 1 && !any_loop) return std::nullopt;
    return mode != 0;
}

// `count` blocks from `first`, concatenated.
Reply ReadBlocks(const std::vector<HfBlock>& blocks, std::size_t first, std::size_t count) {
    // The check is written as count > size - first so that first + count cannot overflow. With 45
    // blocks, first 44 and count 2, 2 > 1 gives out of range.
    if (count == 0 || first >= blocks.size() || count > blocks.size() - first) {
        return StatusOnly(kHfBlockOutOfRange);
    }
    Reply r{kStatusOk, {}};
    for (std::size_t i = first; i < first + count; ++i) {
        r.data.insert(r.data.end(), blocks[i].begin(), blocks[i].end());
    }
    return r;
}

HfBlock BlockAt(const ByteString& bytes, std::size_t at) {
    HfBlock b{};
    // The caller must have at + 4 bytes available. The SizeIs and tail checks ensure this: a card
    // write has 10 bytes (data at 6..9) and a tag write has a 5-byte tail (data at 1..4).
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kBlockLen, b.begin());
    return b;
}

// ---- ISO 14443A card operations (params: mode, password, ...) ------------------------------

bool PasswordMatches(const Card14443A& c, const ByteString& p) {
    // Compares the card's password with the request bytes that start at offset 1; a card that is
    // logged in skips the comparison.
    return c.logged_in || std::equal(c.password.begin(), c.password.end(), p.begin() + kPasswordAt);
}

// Whether the card lets a request with the password in p touch blocks up to `last`.
bool Admits(const Card14443A& c, const ByteString& p, std::size_t last) {
    // With protect_from 4, reading blocks 2..3 (last 3) needs no password, but reading 2 blocks
    // from block 3 (last 4) does.
    return last < c.protect_from || PasswordMatches(c, p);
}

Reply ReadCardBlocks(Card14443A& c, std::size_t first, std::size_t count, const ByteString& p) {
    // The range is checked before the password, so an out-of-range request reports that and not an
    // auth failure.
    Reply r = ReadBlocks(c.blocks, first, count);
    if (r.status != kStatusOk) return r;
    if (!Admits(c, p, first + count - 1)) return StatusOnly(kHfAuthFailed);
    // The counter advances only on a read that succeeds.
    c.counter = (c.counter + 1) & kCounterMask;
    return r;
}

Reply ReadCardBlock(Card14443A& c, const ByteString& p) {
    return ReadCardBlocks(c, p[kCardBlockAt], 1, p);
}

Reply ReadCardBlockRange(Card14443A& c, const ByteString& p) {
    // p[6] is the block count; a count of 0 gives out of range.
    return ReadCardBlocks(c, p[kCardBlockAt], p[kCardBlockAt + 1], p);
}

Reply WriteCardBlock(Card14443A& c, const ByteString& p) {
    const std::size_t block = p[kCardBlockAt];
    if (block >= c.blocks.size()) return StatusOnly(kHfBlockOutOfRange);
    if (!Admits(c, p, block)) return StatusOnly(kHfAuthFailed);
    c.blocks[block] = BlockAt(p, kCardBlockAt + 1);
    return StatusOnly(kStatusOk);
}

// The counter's low three bytes, least significant first.
Reply ReadCounter(Card14443A& c, const ByteString&) {
    return Reply{kStatusOk,
                 {static_cast<std::uint8_t>(c.counter), static_cast<std::uint8_t>(c.counter >> 8),
                  static_cast<std::uint8_t>(c.counter >> 16)}};
}

Reply EnablePrivacy(Card14443A& c, const ByteString& p) {
    if (!PasswordMatches(c, p)) return StatusOnly(kHfAuthFailed);
    c.privacy = true;
    return StatusOnly(kStatusOk);
}

Reply Login(Card14443A& c, const ByteString& p) {
    // Cleared first so that an earlier login does not satisfy PasswordMatches; a wrong password
    // therefore logs the card out.
    c.logged_in = false;  // a login is judged by the password alone
    c.logged_in = PasswordMatches(c, p);
    return StatusOnly(c.logged_in ? kStatusOk : kHfAuthFailed);
}

// params: mode, n, option, n data bytes; the card mirrors the data.
Reply Transparent(Card14443A&, const ByteString& p) {
    // TransparentFits has guaranteed p.size() == 3 + n, so the reply is exactly the n data bytes.
    return Reply{kStatusOk, ByteString(p.begin() + 3, p.end())};
}

template <std::size_t N>
bool SizeIs(const ByteString& p) {
    return p.size() == N;
}

bool TransparentFits(const ByteString& p) {
    // With n = 2 the request must be 5 bytes: mode, n, option and two data bytes.
    return p.size() >= 3 && p.size() == 3U + p[1];
}

// ---- ISO 15693 tag operations (tail: the bytes after the UID) ------------------------------

Reply StayQuiet(Tag15693& t, const ByteString&) {
    // A quiet tag is left out of AwakeTags and unaddressed commands until WakeTags or Place resets
    // it; addressed commands still reach it.
    t.quiet = true;
    return StatusOnly(kStatusOk);
}

Reply ReadTagBlock(Tag15693& t, const ByteString& tail) {
    return ReadBlocks(t.blocks, tail[0], 1);
}

// ISO 15693 counts the blocks of a multiple read less one.
Reply ReadTagBlocks(Tag15693& t, const ByteString& tail) {
    // A count byte of 0 reads one block. The byte is at most 255, so at most 256 blocks are
    // requested.
    return ReadBlocks(t.blocks, tail[0], tail[1] + 1U);
}

Reply WriteTagBlock(Tag15693& t, const ByteString& tail) {
    const std::size_t block = tail[0];
    if (block >= t.blocks.size()) return StatusOnly(kHfBlockOutOfRange);
    if (t.locked[block]) return StatusOnly(kHfBlockLocked);
    t.blocks[block] = BlockAt(tail, 1);
    return StatusOnly(kStatusOk);
}

Reply LockTagBlock(Tag15693& t, const ByteString& tail) {
    const std::size_t block = tail[0];
    if (block >= t.blocks.size()) return StatusOnly(kHfBlockOutOfRange);
    // Locking a block that is already locked reports it as locked and changes nothing.
    if (t.locked[block]) return StatusOnly(kHfBlockLocked);
    t.locked[block] = true;
    return StatusOnly(kStatusOk);
}

}  // namespace

// An ISO 14443A command on the first card placed: its code, the parameter bytes it takes, and
// what it does to the card.
struct HfField::CardCommand {
    protocol::Op op;
    // fits checks the exact parameter layout; run then indexes the params without bounds checks of
    // its own.
    bool (*fits)(const ByteString& params);
    Reply (*run)(Card14443A& card, const ByteString& params);
};

// An ISO 15693 command: the module's code, the ISO command byte, the parameter bytes after the
// UID, what it does to the tag, and the statuses of its non-addressed form.
struct HfField::TagCommand {
    protocol::Op op;
    std::uint8_t iso;
    // The number of parameter bytes that follow the UID, or that follow the ISO command byte when
    // no UID is given.
    std::uint8_t tail;
    // These two statuses replace kStatusOk on the unaddressed form; OnTag copies them into Parsed
    // only when no UID is given.
    std::uint8_t unaddressed_once_done = kStatusOk;
    std::uint8_t unaddressed_loop_started = kHfLoopStarted;
    bool addressed_only = false;
    Reply (*run)(Tag15693& tag, const ByteString& tail) = nullptr;
};

// ---- Cards and tags -----------------------------------------------------------------------

Card14443A Card14443A::Make(ByteString uid, std::size_t blocks) {
    Card14443A c;
    c.uid = std::move(uid);
    c.blocks.assign(blocks, HfBlock{});
    return c;
}

ByteString Card14443A::Entry() const {
    // The UID's length, then the UID, or as many zero bytes while privacy hides it. Sized once:
    // growing a one-byte vector here makes GCC 12 at -O3 report a false array-bounds overflow.
    ByteString e(1 + uid.size(), 0);
    // The length byte always gives the real UID size, even while the bytes after it are zeroed.
    e[0] = static_cast<std::uint8_t>(uid.size());
    // Privacy hides the UID only while the card is not logged in.
    if (!privacy || logged_in) std::copy(uid.begin(), uid.end(), e.begin() + 1);
    return e;
}

Tag15693 Tag15693::Make(const Uid15693& uid, std::size_t blocks) {
    Tag15693 t;
    t.uid = uid;
    t.blocks.assign(blocks, HfBlock{});
    // One lock flag per block, all of them unlocked.
    t.locked.assign(blocks, false);
    return t;
}

// ---- The field ----------------------------------------------------------------------------

void HfField::Place(Card14443A card) {
    // A card always enters the field logged out.
    card.logged_in = false;
    std::lock_guard lk(mu_);
    cards_.push_back(std::move(card));
}

void HfField::Place(Tag15693 tag) {
    tag.quiet = false;
    // Keeps locked the same length as blocks, so the block index checked in WriteTagBlock and
    // LockTagBlock is also valid for locked.
    tag.locked.resize(tag.blocks.size(), false);
    std::lock_guard lk(mu_);
    tags_.push_back(std::move(tag));
}

bool HfField::RemoveCard(const ByteString& uid) {
    std::lock_guard lk(mu_);
    // Every card with the UID is removed, duplicates included; the result tells whether any card
    // was removed.
    return std::erase_if(cards_, [&](const Card14443A& c) { return c.uid == uid; }) > 0;
}

bool HfField::RemoveTag(const Uid15693& uid) {
    std::lock_guard lk(mu_);
    return std::erase_if(tags_, [&](const Tag15693& t) { return t.uid == uid; }) > 0;
}

void HfField::Clear() {
    std::lock_guard lk(mu_);
    cards_.clear();
    tags_.clear();
}

std::vector<Card14443A> HfField::Cards() const {
    // A copy taken under the lock, so the caller gets a snapshot that later changes do not touch.
    return LockedCopy(mu_, cards_);
}

std::vector<Tag15693> HfField::Tags() const {
    return LockedCopy(mu_, tags_);
}

std::optional<Card14443A> HfField::FindCard(const ByteString& uid) const {
    return LockedFind(mu_, cards_, [&](const Card14443A& c) { return c.uid == uid; });
}

std::optional<Tag15693> HfField::FindTag(const Uid15693& uid) const {
    return LockedFind(mu_, tags_, [&](const Tag15693& t) { return t.uid == uid; });
}

void HfField::WakeTags() {
    std::lock_guard lk(mu_);
    for (Tag15693& t : tags_) t.quiet = false;
}

std::uint8_t HfField::amplifier() const {
    return LockedCopy(mu_, amplifier_);
}

void HfField::SetLoopPeriod(std::chrono::milliseconds period) {
    std::lock_guard lk(mu_);
    // Read only when a loop starts, so loops that are already running keep the period they started
    // with.
    loop_period_ = period;
}

// Reads tags_ without locking, so the caller must already hold mu_. The returned indices are valid
// only while that lock is held.
std::vector<std::size_t> HfField::AwakeTags() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (!tags_[i].quiet) out.push_back(i);
    }
    return out;
}

// ---- Command handlers ---------------------------------------------------------------------

namespace {

// Each size is 1 mode byte + 4 password bytes + the rest: a write is 1 + 4 + 1 block + 4 data =
// 10.
constexpr HfField::CardCommand kCardCommands[] = {
    {Op::A14443ReadOneBlock, SizeIs<6>, ReadCardBlock},         // mode pwd block
    {Op::A14443ReadMultiBlock, SizeIs<7>, ReadCardBlockRange},  // mode pwd block cnt
    {Op::A14443Write, SizeIs<10>, WriteCardBlock},              // mode pwd block data
    {Op::A14443ReadCounter, SizeIs<5>, ReadCounter},            // mode pwd
    {Op::A14443EnablePrivacy, SizeIs<5>, EnablePrivacy},        // mode pwd
    {Op::A14443Login, SizeIs<5>, Login},                        // mode pwd
    {Op::A14443Trans, TransparentFits, Transparent},            // mode n option data
};

// Fields not given take their defaults: OK status once, loop-started status for loops, and both
// addressing forms allowed.
constexpr HfField::TagCommand kTagCommands[] = {
    {.op = Op::V15693StayQuiet,
     .iso = iso15693::kStayQuiet,
     .tail = 0,
     .addressed_only = true,
     .run = StayQuiet},
    {.op = Op::V15693ReadOneBlock,
     .iso = iso15693::kReadSingleBlock,
     .tail = 1,
     .unaddressed_once_done = kHfUnaddressedReadDone,
     .unaddressed_loop_started = kStatusOk,
     .run = ReadTagBlock},
    {.op = Op::V15693ReadMultiBlock,
     .iso = iso15693::kReadMultipleBlocks,
     .tail = 2,
     .unaddressed_once_done = kHfUnaddressedReadDone,
     .run = ReadTagBlocks},
    {.op = Op::V15693WriteOneBlock,
     .iso = iso15693::kWriteSingleBlock,
     .tail = 1 + kBlockLen,
     .run = WriteTagBlock},
    {.op = Op::V15693LockOneBlock, .iso = iso15693::kLockBlock, .tail = 1, .run = LockTagBlock},
};

}  // namespace

void HfField::Install(VirtualModule& module) {
    // Kept for switching front ends. The handlers capture this, so the field must outlive the
    // module's use of them.
    module_ = &module;
    module.Serve(Op::HfInventory, [this](const Request& r) { return HfInventory(r); });
    module.Serve(Op::HfAmplifier, [this](const Request& r) { return Amplifier(r); });
    for (const CardCommand& cmd : kCardCommands) {
        // cmd refers to an entry of a static table, so the reference stays valid. The front end
        // switches to ISO 14443A before parsing, even for a request that is then rejected.
        module.Serve(cmd.op, [this, &cmd](const Request& r) {
            module_->SetFrontEnd(FrontEnd::Iso14443A);
            return Serve(r, OnCard(r, cmd));
        });
    }
    module.Serve(Op::A14443Inventory,
                 [this](const Request& r) { return Serve(r, CardInventory(r, false)); });
    module.Serve(Op::A14443FindTag,
                 [this](const Request& r) { return Serve(r, CardInventory(r, true)); });
    module.Serve(Op::V15693Inventory,
                 [this](const Request& r) { return Serve(r, TagInventory(r)); });
    for (const TagCommand& cmd : kTagCommands) {
        module.Serve(cmd.op, [this, &cmd](const Request& r) { return Serve(r, OnTag(r, cmd)); });
    }
}

// A Once request runs its action and answers with it; a loop start is acknowledged and the
// action runs again for every frame until the loop is stopped.
Outcome HfField::Serve(const Request& req, const std::optional<Parsed>& parsed) {
    // A request that did not parse gets a bad-parameters answer and no action runs.
    if (!parsed) return Outcome::Answer(kStatusBadParameters);
    if (!parsed->loop) {
        Reply r = parsed->action(0);
        // A single run uses turn 0. Only an OK status is replaced by once_done, so errors pass
        // through unchanged.
        if (r.status == kStatusOk) r.status = parsed->once_done;
        return Outcome{std::move(r), std::nullopt, false};
    }
    Loop loop = Loop::Counting(req.code, LockedCopy(mu_, loop_period_), parsed->action);
    return Outcome{StatusOnly(parsed->loop_started), std::move(loop), false};
}

void HfField::EnterHf() {
    // Only UHF is left; a module already on either HF front end stays where it is.
    if (module_->front_end() == FrontEnd::Uhf) module_->SetFrontEnd(FrontEnd::Iso14443A);
}

Outcome HfField::Amplifier(const Request& req) {
    EnterHf();
    // The front end changes before the parameters are checked, so a malformed request still moves
    // it.
    if (req.params.size() != 1) return Outcome::Answer(kStatusBadParameters);
    std::lock_guard lk(mu_);
    amplifier_ = req.params[0];
    return Outcome::Answer(kStatusOk);
}

Outcome HfField::HfInventory(const Request& req) {
    bool cards = false;
    bool tags = false;
    {
        std::lock_guard lk(mu_);
        cards = !cards_.empty();
        tags = !AwakeTags().empty();
    }
    // When exactly one kind is present, the front end follows it; when both or neither are
    // present, it only leaves UHF.
    if (cards != tags) {
        module_->SetFrontEnd(cards ? FrontEnd::Iso14443A : FrontEnd::Iso15693);
    } else {
        EnterHf();
    }
    const auto loop = LoopOf(req, true);
    if (!loop || req.params.size() != 1) return Serve(req, std::nullopt);
    // The turn number cycles through cards and awake tags separately: with 2 cards, 3 awake tags
    // and turn 4, the reply is card 0's entry followed by the UID at awake[1].
    Action action = [this](std::size_t turn) {
        std::lock_guard lk(mu_);
        const std::vector<std::size_t> awake = AwakeTags();
        Reply r{kHfNoTag, {}};
        if (!cards_.empty()) {
            r.status = kHfFoundCard;
            r.data = cards_[turn % cards_.size()].Entry();
        }
        if (!awake.empty()) {
            r.status = r.status == kHfFoundCard ? kHfFoundBoth : kHfFoundTag;
            const Uid15693& uid = tags_[awake[turn % awake.size()]].uid;
            r.data.insert(r.data.end(), uid.begin(), uid.end());
        }
        return r;
    };
    return Serve(req, Parsed{std::move(action), *loop});
}

std::optional<HfField::Parsed> HfField::CardInventory(const Request& req, bool with_type) {
    const auto loop = LoopOf(req);
    // Takes exactly one mode byte, and only 00 or 01 are accepted.
    if (!loop || req.params.size() != 1) return std::nullopt;
    Action action = [this, with_type](std::size_t turn) {
        std::lock_guard lk(mu_);
        if (cards_.empty()) return StatusOnly(kHfNoTag);
        const Card14443A& c = cards_[turn % cards_.size()];
        Reply r{kStatusOk, {}};
        // FindTag puts ATQA and SAK before the entry; the plain inventory sends the entry alone.
        if (with_type) r.data = {c.atqa[0], c.atqa[1], c.sak};
        const ByteString entry = c.Entry();
        r.data.insert(r.data.end(), entry.begin(), entry.end());
        return r;
    };
    return Parsed{std::move(action), *loop};
}

std::optional<HfField::Parsed> HfField::OnCard(const Request& req, const CardCommand& cmd) {
    const auto loop = LoopOf(req);
    if (!loop || !cmd.fits(req.params)) return std::nullopt;
    // The params are copied into the action so a loop can reuse them. The front card is looked up
    // on each turn, so removing a card between frames changes the target.
    Action action = [this, run = cmd.run, params = req.params](std::size_t) {
        std::lock_guard lk(mu_);
        if (cards_.empty()) return StatusOnly(kHfNoTag);
        return run(cards_.front(), params);
    };
    return Parsed{std::move(action), *loop};
}

std::optional<HfField::Parsed> HfField::TagInventory(const Request& req) {
    const auto loop = LoopOf(req, true);
    if (!loop || req.params.size() != 1) return std::nullopt;
    Action action = [this](std::size_t turn) {
        std::lock_guard lk(mu_);
        const std::vector<std::size_t> awake = AwakeTags();
        if (awake.empty()) return StatusOnly(kHfNoTag);
        const Uid15693& uid = tags_[awake[turn % awake.size()]].uid;
        return Reply{kStatusOk, ByteString(uid.begin(), uid.end())};
    };
    return Parsed{std::move(action), *loop};
}

// params: mode, request flags, ISO command, [uid (8) with flags 0x22], tail.
std::optional<HfField::Parsed> HfField::OnTag(const Request& req, const TagCommand& cmd) {
    const auto loop = LoopOf(req);
    const ByteString& p = req.params;
    // The ISO command byte must match this table row, so a request under one module code cannot
    // carry another command.
    if (!loop || p.size() < 3 || p[2] != cmd.iso) return std::nullopt;
    const bool addressed = p[1] == iso15693::kFlagsAddressed;
    // The flags must be exactly the addressed or the unaddressed value, and Stay Quiet accepts
    // only the addressed form.
    if (!addressed && (p[1] != iso15693::kFlagsUnaddressed || cmd.addressed_only))
        return std::nullopt;
    const std::size_t uid_len = addressed ? std::tuple_size_v<Uid15693> : 0;
    // An addressed multiple-block read is 3 + 8 + 2 = 13 bytes; the unaddressed form is 3 + 2 = 5
    // bytes.
    if (p.size() != 3 + uid_len + cmd.tail) return std::nullopt;
    std::optional<Uid15693> uid;
    if (addressed) {
        uid.emplace();
        std::copy_n(p.begin() + 3, uid->size(), uid->begin());
    }
    ByteString tail(p.begin() + 3 + static_cast<std::ptrdiff_t>(uid_len), p.end());
    Action action = [this, run = cmd.run, uid, tail](std::size_t) {
        std::lock_guard lk(mu_);
        Tag15693* target = nullptr;
        for (Tag15693& t : tags_) {
            // An addressed command finds its tag by UID even when the tag is quiet; an unaddressed
            // one takes the first tag that is not quiet.
            if (uid ? t.uid == *uid : !t.quiet) {
                target = &t;
                break;
            }
        }
        if (target == nullptr) return StatusOnly(kHfNoTag);
        return run(*target, tail);
    };
    Parsed parsed{std::move(action), *loop};
    if (!addressed) {
        parsed.once_done = cmd.unaddressed_once_done;
        parsed.loop_started = cmd.unaddressed_loop_started;
    }
    return parsed;
}

}  // namespace karvello::sim
