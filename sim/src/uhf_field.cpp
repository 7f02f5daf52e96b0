/*
 * Simulates a UHF tag field for a virtual module: tags with reserved, EPC, TID and user banks,
 * Gen2-style select rules that decide which tags take part, a super memory and a secure-parameter
 * block. Install registers the select handlers directly and routes every other operation through a
 * parser, which checks the request bytes and returns an action. Serve runs that action once with
 * turn 0 or hands it to the module as a loop. Each action locks mu_ itself, the same lock the
 * placement and inspection methods take. ParticipantIndices and Target read tags_ and rules_
 * without locking, so every caller here holds mu_ around them.
 */
#include "sim/uhf_field.h"

#include <algorithm>
#include <utility>

#include "link/crc.h"
#include "locked.h"

namespace karvello::sim {
namespace {

using protocol::Op;
// Operation codes that let TagMemory and LockOrKill tell apart the several operations each of them
// parses.
constexpr std::uint8_t kCodeRead = protocol::Code(Op::UhfRead);
constexpr std::uint8_t kCodeWrite = protocol::Code(Op::UhfWrite);
constexpr std::uint8_t kCodeErase = protocol::Code(Op::UhfErase);
constexpr std::uint8_t kCodeLock = protocol::Code(Op::UhfLock);

constexpr std::uint8_t kModeWithEpc = 0x01;  // also: two banks (0x23), loop (0x22)
constexpr std::uint8_t kModeLoop = 0x02;     // also: many tags (0x22)
// A DeleteSelect type that removes every rule rather than only the rules of one type.
constexpr std::uint8_t kDeleteAllRules = 0xFF;

// The largest data field a reply in the request's layout can carry.
std::size_t Capacity(const Request& req) {
    // An addressed reply spends two more frame bytes on the address, hence 1015 against 1017.
    return req.addressed ? 1015 : 1017;
}

// Big-endian 16-bit word at byte offset at, e.g. bytes 0x12, 0x34 give 0x1234; the caller ensures
// that at + 1 is in range.
std::size_t WordAt(const ByteString& p, std::size_t at) {
    return static_cast<std::size_t>(p[at]) << 8 | p[at + 1];
}

// Appends the low 16 bits of value, high byte first; any higher bits are dropped.
void PutWord(ByteString& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The mode byte when it has no bits outside `allowed`.
std::optional<std::uint8_t> ModeOf(const Request& req, std::uint8_t allowed) {
    // An empty parameter list has no mode byte and fails just as a disallowed bit does; e.g. with
    // allowed 0x03, mode 0x04 fails.
    if (req.params.empty() || (req.params[0] & ~allowed) != 0) return std::nullopt;
    return req.params[0];
}

// The once/loop mode byte of 0x61, 0x62, 0x70 and 0x71: 0x00 or 0x02.
std::optional<bool> LoopFlag(const Request& req) {
    const auto mode = ModeOf(req, kModeLoop);
    if (!mode) return std::nullopt;
    return (*mode & kModeLoop) != 0;
}

// The identifier that ends a WithEpc request after `fixed` parameter bytes; a request without
// one must end there. False when the parameters do not fit.
bool SplitIdentifier(const ByteString& p, std::size_t fixed, bool with_epc,
                     std::optional<ByteString>& uii) {
    // E.g. fixed 6 with 10 bytes: with WithEpc, bytes 6 to 9 become the identifier, and without it
    // the request fails. With WithEpc and exactly fixed bytes, the identifier is empty.
    if (p.size() < fixed || (!with_epc && p.size() != fixed)) return false;
    if (with_epc) uii = ByteString(p.begin() + static_cast<std::ptrdiff_t>(fixed), p.end());
    return true;
}

// N, then as many of the entries as fit `capacity` bytes (at most 255).
ByteString CountedList(const std::vector<ByteString>& entries, std::size_t capacity) {
    // data[0] counts the entries. The list stops at the first entry that does not fit, even if a
    // later, smaller one would, and at 255 entries because the count is one byte.
    ByteString data{0};
    for (const ByteString& e : entries) {
        if (data[0] == 0xFF || data.size() + e.size() > capacity) break;
        data.insert(data.end(), e.begin(), e.end());
        ++data[0];
    }
    return data;
}

// Bit 0 is the most significant bit of byte 0, so bit 9 is the 0x40 bit of byte 1.
bool BitAt(const ByteString& bytes, std::size_t bit) {
    return ((bytes[bit / 8] >> (7 - bit % 8)) & 1U) != 0;
}

}  // namespace

// ---- Tag ----------------------------------------------------------------------------------

Tag Tag::Make(ByteString epc, ByteString tid, std::size_t user_words, std::uint32_t kill_password,
              std::uint32_t access_password) {
    // Odd-length identifiers get a zero byte so that every bank holds whole words.
    if (epc.size() % 2 != 0) epc.push_back(0);
    if (tid.size() % 2 != 0) tid.push_back(0);
    Tag t;
    ByteString& reserved = t.bank(Bank::Reserved);
    // Reserved bank: the kill password, then the access password, each as two big-endian words, 8
    // bytes in all.
    for (std::uint32_t pw : {kill_password, access_password}) {
        PutWord(reserved, pw >> 16);
        PutWord(reserved, pw & 0xFFFF);
    }
    ByteString& epc_bank = t.bank(Bank::Epc);
    // EPC bank: a StoredCRC word, then the PC with the EPC length in words in its top five bits,
    // then the EPC; e.g. a 12-byte EPC gives a PC of 6 << 11 = 0x3000.
    PutWord(epc_bank, 0);
    PutWord(epc_bank, (epc.size() / 2) << 11);
    epc_bank.insert(epc_bank.end(), epc.begin(), epc.end());
    // Computed only once PC and EPC are in place, since the CRC covers both.
    t.UpdateStoredCrc();
    t.bank(Bank::Tid) = std::move(tid);
    t.bank(Bank::User).assign(2 * user_words, 0);
    return t;
}

// The accessors read banks that a test may have shortened by hand: missing words read as zero.
std::uint16_t Tag::Pc() const {
    const ByteString& b = bank(Bank::Epc);
    return b.size() < 4 ? 0 : static_cast<std::uint16_t>(WordAt(b, 2));
}

ByteString Tag::Epc() const {
    const ByteString& b = bank(Bank::Epc);
    if (b.size() < 4) return {};
    // The PC's length may claim more than the bank holds, so the copy is clipped to what follows
    // the PC; e.g. PC 0x3000 with an 8-byte bank yields 4 bytes.
    const std::size_t bytes = std::min<std::size_t>(std::size_t{2} * (Pc() >> 11), b.size() - 4);
    return ByteString(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(bytes));
}

ByteString Tag::Record() const {
    const ByteString epc = Epc();
    // A length byte covering PC and EPC, then the PC, then the EPC; e.g. a 12-byte EPC gives
    // length 14 and a 15-byte record.
    ByteString r{static_cast<std::uint8_t>(2 + epc.size())};
    PutWord(r, Pc());
    r.insert(r.end(), epc.begin(), epc.end());
    return r;
}

std::uint32_t Tag::KillPassword() const {
    const ByteString& b = bank(Bank::Reserved);
    if (b.size() < 4) return 0;
    // Two big-endian words, high word first, as Make stores them.
    return static_cast<std::uint32_t>(WordAt(b, 0) << 16 | WordAt(b, 2));
}

std::uint32_t Tag::AccessPassword() const {
    const ByteString& b = bank(Bank::Reserved);
    if (b.size() < 8) return 0;
    return static_cast<std::uint32_t>(WordAt(b, 4) << 16 | WordAt(b, 6));
}

std::uint8_t Tag::Read(std::uint8_t b, std::size_t word, std::size_t count, ByteString& out) const {
    // A bank number at or above kBanks is answered as an overrun, not as a bad parameter.
    if (b >= kBanks) return kStatusMemoryOverrun;
    const LockState lock = locks[b];
    // Only the reserved bank is read-protected by a lock; the other banks stay readable in any
    // lock state.
    if (b == static_cast<std::uint8_t>(Bank::Reserved) &&
        (lock == LockState::Locked || lock == LockState::PermaLocked)) {
        return kStatusMemoryLocked;
    }
    const ByteString& data = banks[b];
    const std::size_t words = data.size() / 2;
    // word may equal the bank's word count, which then reads nothing. A count of 0 reads to the
    // end of the bank, e.g. word 3 of an 8-word bank reads 5 words.
    if (word > words) return kStatusMemoryOverrun;
    if (count == 0) count = words - word;
    if (count > words - word) return kStatusMemoryOverrun;
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(2 * word);
    out.assign(first, first + static_cast<std::ptrdiff_t>(2 * count));
    return kStatusOk;
}

std::uint8_t Tag::Write(std::uint8_t b, std::size_t word, const ByteString& bytes) {
    if (b >= kBanks) return kStatusMemoryOverrun;
    // Unlike Read, a lock blocks writes to any bank; only Unlocked and PermaUnlocked allow them.
    if (locks[b] == LockState::Locked || locks[b] == LockState::PermaLocked) {
        return kStatusMemoryLocked;
    }
    ByteString& data = banks[b];
    // The whole write must fit in the bank; on overrun nothing is written.
    if (2 * word + bytes.size() > data.size()) return kStatusMemoryOverrun;
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(2 * word));
    // A tag recomputes StoredCRC from its PC and EPC; a write of word 0 itself is kept as is.
    if (b == static_cast<std::uint8_t>(Bank::Epc) && word > 0) UpdateStoredCrc();
    return kStatusOk;
}

void Tag::UpdateStoredCrc() {
    ByteString& b = bank(Bank::Epc);
    if (b.size() < 4) return;
    // Covers the PC plus as much EPC as the PC states, clipped to the bank; e.g. a 12-byte EPC in
    // a 16-byte bank covers 14 bytes from offset 2.
    const std::size_t covered = std::min(b.size(), 4 + Epc().size()) - 2;
    const std::uint16_t crc = Crc16(b.data() + 2, covered);
    b[0] = static_cast<std::uint8_t>(crc >> 8);
    b[1] = static_cast<std::uint8_t>(crc);
}

// ---- Select rules -------------------------------------------------------------------------

bool SelectRule::Matches(const Tag& tag) const {
    const ByteString& data = tag.banks[bank];
    // A rule whose bit range runs past the bank never matches; e.g. ptr 32 with len 8 needs a bank
    // of at least 5 bytes.
    if (static_cast<std::size_t>(ptr) + len > 8 * data.size()) return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (BitAt(data, ptr + i) != BitAt(mask, i)) return false;
    }
    return true;
}

namespace {

// What one select action does to a tag's selected flag.
enum class Effect : std::uint8_t { None, Assert, Deassert, Negate };

// Gen2 select actions: what happens to the selected flag of matching and of other tags.
constexpr std::array<std::pair<Effect, Effect>, 8> kActions{{
    {Effect::Assert, Effect::Deassert},
    {Effect::Assert, Effect::None},
    {Effect::None, Effect::Deassert},
    {Effect::Negate, Effect::None},
    {Effect::Deassert, Effect::Assert},
    {Effect::Deassert, Effect::None},
    {Effect::None, Effect::Assert},
    {Effect::None, Effect::Negate},
}};

bool Apply(Effect e, bool flag) {
    switch (e) {
        case Effect::None:
            return flag;
        case Effect::Assert:
            return true;
        case Effect::Deassert:
            return false;
        case Effect::Negate:
            return !flag;
    }
    // Reached only with a value outside the four enumerators, which leaves the flag as it was.
    return flag;
}

}  // namespace

// ---- The field ----------------------------------------------------------------------------

void UhfField::Place(Tag tag) {
    std::lock_guard lk(mu_);
    tags_.push_back(std::move(tag));
}

// Removes only the first tag with this EPC; any duplicates stay in the field.
bool UhfField::Remove(const ByteString& epc) {
    std::lock_guard lk(mu_);
    const auto it =
        std::find_if(tags_.begin(), tags_.end(), [&](const Tag& t) { return t.Epc() == epc; });
    if (it == tags_.end()) return false;
    tags_.erase(it);
    return true;
}

void UhfField::Clear() {
    std::lock_guard lk(mu_);
    tags_.clear();
}

std::vector<Tag> UhfField::Tags() const {
    return LockedCopy(mu_, tags_);
}

std::optional<Tag> UhfField::Find(const ByteString& epc) const {
    return LockedFind(mu_, tags_, [&](const Tag& t) { return t.Epc() == epc; });
}

std::vector<ByteString> UhfField::Participants() const {
    std::lock_guard lk(mu_);
    std::vector<ByteString> out;
    for (std::size_t i : ParticipantIndices()) out.push_back(tags_[i].Epc());
    return out;
}

std::vector<SelectRule> UhfField::Rules() const {
    return LockedCopy(mu_, rules_);
}

void UhfField::ClearRules() {
    std::lock_guard lk(mu_);
    rules_.clear();
}

ByteString UhfField::SecureParameters() const {
    return LockedCopy(mu_, secure_parameters_);
}

// Clamps instead of failing: a start past kSuperWords yields an empty result, and count is cut to
// the words that remain.
ByteString UhfField::SuperMemory(std::size_t word, std::size_t count) const {
    std::lock_guard lk(mu_);
    word = std::min(word, kSuperWords);
    count = std::min(count, kSuperWords - word);
    const auto first = super_.begin() + static_cast<std::ptrdiff_t>(2 * word);
    return ByteString(first, first + static_cast<std::ptrdiff_t>(2 * count));
}

void UhfField::SetLoopPeriod(std::chrono::milliseconds period) {
    std::lock_guard lk(mu_);
    loop_period_ = period;
}

void UhfField::SetReport(bool rssi, bool antenna) {
    std::lock_guard lk(mu_);
    report_rssi_ = rssi;
    report_antenna_ = antenna;
}

// Killed tags never take part. With no rules, every live tag does. Otherwise each tag starts
// unselected and the rules apply in stored order, each changing the flag by its action's effect
// for a match or a non-match.
std::vector<std::size_t> UhfField::ParticipantIndices() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const Tag& tag = tags_[i];
        if (tag.killed) continue;
        bool selected = rules_.empty();
        for (const SelectRule& rule : rules_) {
            // E.g. action 4 deasserts matching tags and asserts all the others.
            const auto [matching, other] = kActions[rule.action];
            selected = Apply(rule.Matches(tag) ? matching : other, selected);
        }
        if (selected) out.push_back(i);
    }
    return out;
}

// With an identifier, the first live tag whose EPC, or PC followed by EPC, equals it is chosen,
// whatever the select rules say. Without one, participant number turn modulo their count is
// chosen, e.g. turn 5 over 3 participants picks the third.
std::optional<std::size_t> UhfField::Target(const std::optional<ByteString>& uii,
                                            std::size_t turn) const {
    if (uii) {
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            const Tag& t = tags_[i];
            if (t.killed) continue;
            const ByteString record = t.Record();
            if (t.Epc() == *uii || ByteString(record.begin() + 1, record.end()) == *uii) return i;
        }
        return std::nullopt;
    }
    const std::vector<std::size_t> in = ParticipantIndices();
    if (in.empty()) return std::nullopt;
    return in[turn % in.size()];
}

// ---- Command handlers ---------------------------------------------------------------------

void UhfField::Install(VirtualModule& module) {
    // Select rule handlers answer directly and never loop, so they skip Serve.
    module.Serve(Op::UhfAddSelect, [this](const Request& r) { return AddSelect(r); });
    module.Serve(Op::UhfDeleteSelect, [this](const Request& r) { return DeleteSelect(r); });
    // Several operations share a parser, which tells them apart by req.code.
    const std::pair<Op, Parser> operations[] = {
        {Op::UhfInventory, &UhfField::Inventory},
        {Op::UhfMultiBank, &UhfField::MultiBank},
        {Op::UhfRead, &UhfField::TagMemory},
        {Op::UhfWrite, &UhfField::TagMemory},
        {Op::UhfErase, &UhfField::TagMemory},
        {Op::UhfLock, &UhfField::LockOrKill},
        {Op::UhfKill, &UhfField::LockOrKill},
        {Op::UhfSuperWrite, &UhfField::SuperWrite},
        {Op::UhfSuperRead, &UhfField::SuperRead},
        {Op::UhfSecureParameter, &UhfField::SecureParameter},
        {Op::UhfUserSpecial, &UhfField::UserSpecial},
    };
    // Each parser's result goes through Serve, which turns a failed parse into
    // kStatusBadParameters.
    module.ServeEach(
        operations, [this](Parser parse, const Request& r) { return Serve(r, (this->*parse)(r)); });
}

// A Once request runs its action and answers with it; a loop start answers kStatusLoopStarted
// and runs the action again for every frame until the loop is stopped.
Outcome UhfField::Serve(const Request& req, const std::optional<Parsed>& parsed) {
    if (!parsed) return Outcome::Answer(kStatusBadParameters);
    // A single run uses turn 0, so a turn-targeted action hits the first participant.
    if (!parsed->loop) return Outcome{parsed->action(0), std::nullopt, false};
    // The period is copied when the loop starts, so a later SetLoopPeriod affects only loops
    // started after it.
    Loop loop = Loop::Counting(req.code, LockedCopy(mu_, loop_period_), parsed->action);
    return Outcome{StatusOnly(kStatusLoopStarted), std::move(loop), false};
}

Outcome UhfField::AddSelect(const Request& req) {
    const ByteString& p = req.params;
    // Layout: sel_type, bank, target, action, a ptr word, len in bits, ceil(len/8) mask bytes,
    // truncate and flag; e.g. len 12 needs 2 mask bytes and 11 parameter bytes in all.
    if (p.size() < 9) return Outcome::Answer(kStatusBadParameters);
    SelectRule rule;
    rule.sel_type = p[0];
    rule.bank = p[1];
    rule.target = p[2];
    rule.action = p[3];
    rule.ptr = static_cast<std::uint16_t>(WordAt(p, 4));
    rule.len = p[6];
    const std::size_t n = (rule.len + 7U) / 8U;
    if (p.size() != 9 + n || rule.bank >= kBanks || rule.action >= kActions.size()) {
        return Outcome::Answer(kStatusBadParameters);
    }
    rule.mask.assign(p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(n));
    rule.truncate = p[7 + n];
    rule.flag_ab = p[8 + n];
    // There is one rule per sel_type: a rule whose type is already present replaces the old one in
    // its place, keeping the order in which ParticipantIndices applies them.
    std::lock_guard lk(mu_);
    const auto it = std::find_if(rules_.begin(), rules_.end(),
                                 [&](const SelectRule& r) { return r.sel_type == rule.sel_type; });
    if (it != rules_.end()) {
        *it = std::move(rule);
    } else {
        rules_.push_back(std::move(rule));
    }
    return Outcome::Answer(kStatusOk);
}

Outcome UhfField::DeleteSelect(const Request& req) {
    if (req.params.size() != 1) return Outcome::Answer(kStatusBadParameters);
    const std::uint8_t sel_type = req.params[0];
    std::lock_guard lk(mu_);
    // Deleting a type that has no rule still answers OK.
    std::erase_if(rules_, [&](const SelectRule& r) {
        return sel_type == kDeleteAllRules || r.sel_type == sel_type;
    });
    return Outcome::Answer(kStatusOk);
}

std::optional<UhfField::Parsed> UhfField::Inventory(const Request& req) {
    // The mode byte is the only parameter. Bit 0x02 asks for every participant in one counted
    // list, and bit 0x01 here makes the request loop instead of adding an identifier.
    const auto mode = ModeOf(req, kModeWithEpc | kModeLoop);
    if (!mode || req.params.size() != 1) return std::nullopt;
    const bool many = (*mode & kModeLoop) != 0;
    const std::size_t capacity = Capacity(req);
    Action action = [this, many, capacity](std::size_t turn) {
        std::lock_guard lk(mu_);
        const std::vector<std::size_t> in = ParticipantIndices();
        // With no participant the answer is kStatusNoTag, even in list mode, rather than an empty
        // list.
        if (in.empty()) return StatusOnly(kStatusNoTag);
        // The record, and what reporting adds after it.
        const auto reported = [this](const Tag& t) {
            ByteString r = t.Record();
            if (report_rssi_) r.push_back(static_cast<std::uint8_t>(t.rssi));
            if (report_antenna_) r.push_back(t.antenna);
            return r;
        };
        // A single-tag reply picks its participant by turn.
        if (!many) return Reply{kStatusOk, reported(tags_[in[turn % in.size()]])};
        std::vector<ByteString> records;
        records.reserve(in.size());
        for (std::size_t i : in) records.push_back(reported(tags_[i]));
        // Records that do not fit capacity are left out without notice, and the count byte covers
        // only those sent.
        return Reply{kStatusOk, CountedList(records, capacity)};
    };
    return Parsed{std::move(action), (*mode & kModeWithEpc) != 0};
}

std::optional<UhfField::Parsed> UhfField::TagMemory(const Request& req) {
    const auto mode = ModeOf(req, kModeWithEpc | kModeLoop);
    const ByteString& p = req.params;
    // Parameters: mode, bank, a word and a count, then a write's data words, then the identifier
    // when WithEpc is set.
    if (!mode || p.size() < 6) return std::nullopt;
    const std::uint8_t code = req.code;
    const std::uint8_t bank = p[1];
    const std::size_t word = WordAt(p, 2);
    const std::size_t count = WordAt(p, 4);
    // Only a write carries data words in the request.
    const std::size_t data_bytes = code == kCodeWrite ? 2 * count : 0;
    const std::size_t fixed = 6 + data_bytes;
    std::optional<ByteString> uii;
    if (!SplitIdentifier(p, fixed, (*mode & kModeWithEpc) != 0, uii)) return std::nullopt;
    // A write's words, or the zero words an erase leaves.
    ByteString words(p.begin() + 6, p.begin() + static_cast<std::ptrdiff_t>(fixed));
    // An erase writes count zero words through the same path as a write.
    if (code == kCodeErase) words.assign(2 * count, 0);
    const std::size_t capacity = Capacity(req);
    // Everything is captured by value, so each loop frame reruns the same request against the
    // current tags.
    Action action = [this, code, bank, word, count, uii, words, capacity](std::size_t turn) {
        std::lock_guard lk(mu_);
        const auto target = Target(uii, turn);
        if (!target) return StatusOnly(kStatusNoTag);
        Tag& tag = tags_[*target];
        if (code == kCodeRead) {
            ByteString out;
            const std::uint8_t status = tag.Read(bank, word, count, out);
            if (status != kStatusOk) return StatusOnly(status);
            // A read too large for one reply fails as bad parameters rather than being truncated.
            if (out.size() > capacity) return StatusOnly(kStatusBadParameters);
            return Reply{kStatusOk, std::move(out)};
        }
        // Write and erase answer with the tag's record taken after the write, so an EPC change
        // shows in the reply.
        const std::uint8_t status = tag.Write(bank, word, words);
        return status == kStatusOk ? Reply{kStatusOk, tag.Record()} : StatusOnly(status);
    };
    return Parsed{std::move(action), (*mode & kModeLoop) != 0};
}

std::optional<UhfField::Parsed> UhfField::MultiBank(const Request& req) {
    const auto mode = ModeOf(req, kModeWithEpc | kModeLoop);
    const ByteString& p = req.params;
    const bool two = mode && (*mode & kModeWithEpc) != 0;
    // Bit 0x01 here means two bank stretches in 11 bytes instead of one in 6, and bit 0x02 makes
    // the request loop.
    if (!mode || p.size() != (two ? 11U : 6U)) return std::nullopt;
    struct Stretch {
        std::uint8_t bank;
        std::size_t word;
        std::size_t count;
    };
    std::vector<Stretch> stretches{{p[1], WordAt(p, 2), WordAt(p, 4)}};
    if (two) stretches.push_back({p[6], WordAt(p, 7), WordAt(p, 9)});
    const std::size_t capacity = Capacity(req);
    // Ignores turn: every participant is reported in each reply.
    Action action = [this, stretches, capacity](std::size_t) {
        std::lock_guard lk(mu_);
        const std::vector<std::size_t> in = ParticipantIndices();
        if (in.empty()) return StatusOnly(kStatusNoTag);
        std::vector<ByteString> entries;
        for (std::size_t i : in) {
            ByteString entry = tags_[i].Record();
            bool readable = true;
            for (const Stretch& s : stretches) {
                ByteString words;
                // Once a stretch fails, the later ones are not read and the tag's whole entry is
                // dropped.
                readable = readable && tags_[i].Read(s.bank, s.word, s.count, words) == kStatusOk;
                PutWord(entry, words.size());
                entry.insert(entry.end(), words.begin(), words.end());
            }
            if (readable) entries.push_back(std::move(entry));
        }
        // When participants exist but none is readable, the reply is still OK with a zero count.
        return Reply{kStatusOk, CountedList(entries, capacity)};
    };
    return Parsed{std::move(action), (*mode & kModeLoop) != 0};
}

std::optional<UhfField::Parsed> UhfField::LockOrKill(const Request& req) {
    const auto mode = ModeOf(req, kModeWithEpc | kModeLoop);
    const ByteString& p = req.params;
    const bool lock = req.code == kCodeLock;
    std::optional<ByteString> uii;
    // A lock takes mode, bank and config; a kill takes only the mode byte; either may end with an
    // identifier.
    if (!mode || !SplitIdentifier(p, lock ? 3 : 1, (*mode & kModeWithEpc) != 0, uii)) {
        return std::nullopt;
    }
    const std::uint8_t bank = lock ? p[1] : 0;
    const std::uint8_t config = lock ? p[2] : 0;
    // config must be a LockState value no higher than PermaLocked.
    if (lock && (bank >= kBanks || config > static_cast<std::uint8_t>(LockState::PermaLocked))) {
        return std::nullopt;
    }
    Action action = [this, lock, bank, config, uii](std::size_t turn) {
        std::lock_guard lk(mu_);
        const auto target = Target(uii, turn);
        if (!target) return StatusOnly(kStatusNoTag);
        Tag& tag = tags_[*target];
        if (lock) {
            const auto wanted = static_cast<LockState>(config);
            const LockState now = tag.locks[bank];
            // A permanent state can only be set again to itself: e.g. PermaUnlocked to Locked
            // fails with kStatusMemoryLocked, while an ordinary state may become permanent.
            const bool permanent = now == LockState::PermaLocked || now == LockState::PermaUnlocked;
            if (permanent && wanted != now) return StatusOnly(kStatusMemoryLocked);
            tag.locks[bank] = wanted;
        } else {
            // A tag with a zero kill password refuses. A killed tag stays in tags_ but no longer
            // takes part or serves as a target.
            if (tag.KillPassword() == 0) return StatusOnly(kStatusKillRefused);
            tag.killed = true;
        }
        return Reply{kStatusOk, tag.Record()};
    };
    return Parsed{std::move(action), (*mode & kModeLoop) != 0};
}

std::optional<UhfField::Parsed> UhfField::SecureParameter(const Request& req) {
    // Mode byte 0x00 or 0x02 only; the rest of the parameters, of any length, is the block.
    const auto loop = LoopFlag(req);
    if (!loop) return std::nullopt;
    ByteString block(req.params.begin() + 1, req.params.end());
    Action action = [this, block](std::size_t) {
        std::lock_guard lk(mu_);
        // Stores the block and answers with its CRC-16, high byte first.
        secure_parameters_ = block;
        ByteString crc;
        PutWord(crc, Crc16(block.data(), block.size()));
        return Reply{kStatusOk, std::move(crc)};
    };
    return Parsed{std::move(action), *loop};
}

std::optional<UhfField::Parsed> UhfField::UserSpecial(const Request& req) {
    const auto loop = LoopFlag(req);
    if (!loop || req.params.size() != 3) return std::nullopt;
    // Word and count are single bytes here and address the user bank of the turn's participant; a
    // count of 0 reads to the end of the bank.
    const std::size_t word = req.params[1];
    const std::size_t count = req.params[2];
    const std::size_t capacity = Capacity(req);
    Action action = [this, word, count, capacity](std::size_t turn) {
        std::lock_guard lk(mu_);
        const auto target = Target(std::nullopt, turn);
        if (!target) return StatusOnly(kStatusNoTag);
        const Tag& tag = tags_[*target];
        ByteString words;
        const std::uint8_t status =
            tag.Read(static_cast<std::uint8_t>(Bank::User), word, count, words);
        if (status != kStatusOk) return StatusOnly(status);
        ByteString data = tag.Record();
        data.insert(data.end(), words.begin(), words.end());
        // The record and the words together must fit one reply.
        if (data.size() > capacity) return StatusOnly(kStatusBadParameters);
        return Reply{kStatusOk, std::move(data)};
    };
    return Parsed{std::move(action), *loop};
}

std::optional<UhfField::Parsed> UhfField::SuperWrite(const Request& req) {
    const auto loop = LoopFlag(req);
    const ByteString& p = req.params;
    // Layout: mode, start word, word count, then that many words; the size must match, e.g. a
    // count of 3 needs 11 bytes.
    if (!loop || p.size() < 5 || p.size() != 5 + 2 * WordAt(p, 3)) return std::nullopt;
    const std::size_t word = WordAt(p, 1);
    ByteString words(p.begin() + 5, p.end());
    Action action = [this, word, words](std::size_t) {
        std::lock_guard lk(mu_);
        // Checked each time the action runs, so a start past the end fails on every loop frame.
        if (2 * word + words.size() > super_.size()) return StatusOnly(kStatusMemoryOverrun);
        std::copy(words.begin(), words.end(),
                  super_.begin() + static_cast<std::ptrdiff_t>(2 * word));
        return StatusOnly(kStatusOk);
    };
    return Parsed{std::move(action), *loop};
}

std::optional<UhfField::Parsed> UhfField::SuperRead(const Request& req) {
    const auto loop = LoopFlag(req);
    const ByteString& p = req.params;
    if (!loop || p.size() != 5) return std::nullopt;
    const std::size_t word = WordAt(p, 1);
    const std::size_t count = WordAt(p, 3);
    const std::size_t capacity = Capacity(req);
    Action action = [this, word, count, capacity](std::size_t) {
        std::lock_guard lk(mu_);
        // Unlike SuperMemory, which clamps, an out-of-range read here fails.
        if (word + count > kSuperWords) return StatusOnly(kStatusMemoryOverrun);
        if (2 * count > capacity) return StatusOnly(kStatusBadParameters);
        const auto first = super_.begin() + static_cast<std::ptrdiff_t>(2 * word);
        return Reply{kStatusOk, ByteString(first, first + static_cast<std::ptrdiff_t>(2 * count))};
    };
    return Parsed{std::move(action), *loop};
}

}  // namespace karvello::sim
