// The SM4 output-feedback keystreams: the stream itself against OpenSSL's SM4-OFB, the state the
// exported globals show after each step, and secure frames over a pseudo-terminal with a module
// side that runs its own pair of streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "link/frame.h"
#include "secure/keystream.h"
#include "support/pty_pair.h"

namespace {

using karvello::Keystream;
using karvello::KeystreamPairStorage;
using Bytes = std::vector<std::uint8_t>;

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

// The first n bytes of OpenSSL's SM4-OFB keystream (the encryption of n zero bytes).
Bytes OpensslOfb(const std::uint8_t* key, const std::uint8_t* iv, std::size_t n) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Bytes zeros(n);
    Bytes out(n);
    int got = 0;
    const bool ok =
        ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ofb(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &got, zeros.data(), static_cast<int>(n)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok && got == static_cast<int>(n)) << "OpenSSL SM4-OFB failed";
    return out;
}

Bytes Xor(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return out;
}

Bytes Sub(const Bytes& b, std::size_t from, std::size_t n) {
    return {b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)};
}

Bytes Global(const std::uint8_t* p, std::size_t n = 16) {
    return {p, p + n};
}

// A plain frame: code 0x01, status 0x00, then the data bytes.
Bytes Reply(const Bytes& data) {
    std::uint8_t buf[karvello::kFrameBufferSize];
    const int n = karvello::BuildFrame(
        buf, nullptr, 0x01,
        {std::uint8_t{0x00}, karvello::Bytes(data.data(), static_cast<int>(data.size()))});
    EXPECT_GT(n, 0);
    return {buf, buf + std::max(n, 0)};
}

// Reads exactly n bytes from a non-blocking fd, waiting up to a second for them.
Bytes ReadN(int fd, std::size_t n) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[256];
        const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Whatever is readable on fd now.
Bytes Drain(int fd) {
    Bytes out;
    std::uint8_t buf[256];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + got);
    return out;
}

// ----------------------------------------------------------------------------------------------
// The stream on its own storage

TEST(Keystream, MatchesOpensslOfbWhateverTheMixOfApplyTakeAndPeek) {
    std::mt19937 rng(2016);
    std::uniform_int_distribution<int> op(0, 5);
    std::uniform_int_distribution<int> run(0, 40);
    for (int round = 0; round < 50; ++round) {
        const Bytes key = RandomBytes(rng, 16);
        const Bytes iv = RandomBytes(rng, 16);
        const Bytes ref = OpensslOfb(key.data(), iv.data(), 3000);
        KeystreamPairStorage st;
        Keystream ks(st.OutRefs());
        ks.Init(key.data(), iv.data());

        std::size_t pos = 0;
        while (pos + 41 < ref.size()) {
            switch (op(rng)) {
                case 0:
                    ASSERT_EQ(ks.Peek(), ref[pos]) << "round " << round << " byte " << pos;
                    break;
                case 1:
                    ASSERT_EQ(ks.Take(), ref[pos]) << "round " << round << " byte " << pos;
                    ++pos;
                    break;
                default: {
                    const Bytes data = RandomBytes(rng, static_cast<std::size_t>(run(rng)));
                    Bytes out(data.size());
                    ks.Apply(data.data(), out.data(), static_cast<int>(data.size()));
                    ASSERT_EQ(Xor(out, data), Sub(ref, pos, data.size()))
                        << "round " << round << " bytes " << pos << "+" << data.size();
                    pos += data.size();
                }
            }
        }
    }
}

// The owner of the storage may rewrite the root key or the round keys between blocks; every
// new block must still come out as if the round keys were expanded from the root again.
TEST(Keystream, RoundKeyCacheIsInvisible) {
    struct Case {
        const char* what;
        void (*meddle)(KeystreamPairStorage::One& s);
    };
    const Case cases[] = {
        {"new root key", [](KeystreamPairStorage::One& s) { s.root[5] ^= 0x40; }},
        {"round keys overwritten",
         [](KeystreamPairStorage::One& s) { std::fill_n(s.rk, 32, 0xDEADBEEFU); }},
        {"root changed and changed back", [](KeystreamPairStorage::One& s) { s.root[0] ^= 1; }},
    };
    std::mt19937 rng(5);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes iv = RandomBytes(rng, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeystreamPairStorage cached;
        KeystreamPairStorage plain;
        karvello::KeystreamRefs plain_refs = plain.OutRefs();
        plain_refs.cache = nullptr;  // expands the root at every block
        Keystream a(cached.OutRefs());
        Keystream b(plain_refs);
        a.Init(key.data(), iv.data());
        b.Init(key.data(), iv.data());

        Bytes out_a(40);
        Bytes out_b(40);
        const Bytes zeros(40);
        for (int step = 0; step < 3; ++step) {
            a.Apply(zeros.data(), out_a.data(), 40);
            b.Apply(zeros.data(), out_b.data(), 40);
            ASSERT_EQ(out_a, out_b) << "step " << step;
            c.meddle(cached.out);
            c.meddle(plain.out);
        }
        EXPECT_EQ(0, std::memcmp(&cached.out.rk, &plain.out.rk, sizeof plain.out.rk));
        EXPECT_EQ(0, std::memcmp(cached.out.block, plain.out.block, 16));
        EXPECT_EQ(0, std::memcmp(cached.value_init, plain.value_init, 16));
    }
}

// ----------------------------------------------------------------------------------------------
// The library's streams in the exported globals

class SecureGlobals : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(42);
        key_ = RandomBytes(rng, 16);
        iv_ = RandomBytes(rng, 16);
        ref_ = OpensslOfb(key_.data(), iv_.data(), 2048);
        UhfInitSafeKey(key_.data(), iv_.data());
    }
    Bytes Block(int n) const { return Sub(ref_, 16 * static_cast<std::size_t>(n - 1), 16); }

    Bytes key_, iv_, ref_;
};

TEST_F(SecureGlobals, InitKeyLoadsBothStreams) {
    std::uint32_t rk[32];
    sm4_setkey_enc(rk, key_.data());
    EXPECT_EQ(Global(KeyOut_Root), key_);
    EXPECT_EQ(Global(KeyIn_Root), key_);
    EXPECT_EQ(0, std::memcmp(RkOut, rk, sizeof rk));
    EXPECT_EQ(0, std::memcmp(RkIn, rk, sizeof rk));
    EXPECT_EQ(Global(KeyOut), Block(1));
    EXPECT_EQ(Global(KeyIn), Block(1));
    EXPECT_EQ(indexOut, 0);
    EXPECT_EQ(indexIn, 0);
    EXPECT_EQ(Global(Value_Init), iv_);
}

// The outbound state after one send from a fresh InitKey, and what went on the line.
TEST_F(SecureGlobals, SendAdvancesTheOutboundStream) {
    struct Case {
        int len;
        bool writable;  // false: the descriptor refuses the write
        int result;
        int index_out;  // afterwards
        int block_out;  // KeyOut holds this block afterwards (Value_Init the one before it)
    };
    // clang-format off
    const Case cases[] = {
        {1, true, 1, 1, 1},
        {16, true, 1, 16, 1},    // block used up, the next one not made yet
        {17, true, 1, 1, 2},
        {20, true, 1, 4, 2},
        {1025, true, 1, 1, 65},
        {20, false, 0, 4, 2},    // a failed write still takes its keystream
        {0, true, 0, 0, 1},      // not a frame: nothing written, nothing taken
        {-3, true, 0, 0, 1},
        {1026, true, 0, 0, 1},
    };
    // clang-format on
    std::mt19937 rng(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        UhfInitSafeKey(key_.data(), iv_.data());
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
        const Bytes frame = RandomBytes(rng, 1030);
        const int fd = c.writable ? fds[1] : fds[0];  // the read end refuses writes

        EXPECT_EQ(c.result, SendCommandSafe(fd, frame.data(), c.len));
        const Bytes wire = Drain(fds[0]);
        close(fds[0]);
        close(fds[1]);

        const std::size_t sent = c.result == 1 ? static_cast<std::size_t>(c.len) : 0;
        ASSERT_EQ(wire.size(), sent);
        EXPECT_EQ(Xor(wire, Sub(frame, 0, sent)), Sub(ref_, 0, sent));
        EXPECT_EQ(indexOut, c.index_out);
        EXPECT_EQ(Global(KeyOut), Block(c.block_out));
        EXPECT_EQ(Global(Value_Init), c.block_out == 1 ? iv_ : Block(c.block_out - 1));
        EXPECT_EQ(indexIn, 0) << "the inbound stream moved";
    }
}

// A caller that loads a new outbound root key by hand gets blocks under that key from the next
// block on, as if the round keys were expanded at every block.
TEST_F(SecureGlobals, RootKeyWrittenByHandTakesEffectAtTheNextBlock) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    const Bytes frame(16, 0x00);
    ASSERT_EQ(1, SendCommandSafe(fds[1], frame.data(), 16));

    std::mt19937 rng(77);
    const Bytes key2 = RandomBytes(rng, 16);
    std::memcpy(KeyOut_Root, key2.data(), 16);
    ASSERT_EQ(1, SendCommandSafe(fds[1], frame.data(), 16));
    const Bytes wire = Drain(fds[0]);
    close(fds[0]);
    close(fds[1]);

    // Block 2 is SM4(key2, block 1): OFB under key2 with block 1 as the vector.
    const Bytes block1 = Block(1);
    EXPECT_EQ(Sub(wire, 16, 16), OpensslOfb(key2.data(), block1.data(), 16));
    std::uint32_t rk[32];
    sm4_setkey_enc(rk, key2.data());
    EXPECT_EQ(0, std::memcmp(RkOut, rk, sizeof rk));
}

// ----------------------------------------------------------------------------------------------
// Secure frames over a pseudo-terminal

class SecureLine : public SecureGlobals {
protected:
    void SetUp() override {
        SecureGlobals::SetUp();
        ASSERT_TRUE(pty_.ok());
        module_in_.Init(key_.data(), iv_.data());
        module_out_.Init(key_.data(), iv_.data());
    }

public:
    // What the module puts on the line for a plain frame: each byte takes one byte of its
    // outbound stream.
    Bytes Encipher(const Bytes& plain) {
        Bytes wire(plain.size());
        module_out_.Apply(plain.data(), wire.data(), static_cast<int>(plain.size()));
        return wire;
    }

    // n bytes that do not decipher to a head byte with the stream where it stands, so the host
    // must drop them without taking keystream.
    Bytes Noise(std::size_t n) {
        const std::uint8_t ks = module_out_.Peek();
        Bytes out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(ks ^ 0x55 ^ (0x11 * (i + 1)));
        return out;
    }

    // The host and the module have taken the same number of module-to-host keystream bytes.
    bool InStep() const {
        return indexIn == module_.out.index && std::memcmp(KeyIn, module_.out.block, 16) == 0;
    }

protected:
    karvello::test::PtyPair pty_;
    KeystreamPairStorage module_;
    Keystream module_in_{module_.InRefs()};
    Keystream module_out_{module_.OutRefs()};
};

TEST_F(SecureLine, RequestAndReplyAcrossSeveralKeystreamBlocks) {
    std::uint8_t request[karvello::kFrameBufferSize];
    const Bytes params(30, 0x3C);
    const int n =
        karvello::BuildFrame(request, nullptr, 0x24, {karvello::Bytes(params.data(), 30)});
    ASSERT_EQ(1, SendCommandSafe(pty_.slave, request, n));
    const Bytes wire = ReadN(pty_.master, static_cast<std::size_t>(n));
    ASSERT_EQ(wire.size(), static_cast<std::size_t>(n));
    Bytes seen(wire.size());
    module_in_.Apply(wire.data(), seen.data(), n);
    EXPECT_EQ(seen, Bytes(request, request + n));

    Bytes data(50);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes reply = Reply(data);
    const Bytes enciphered = Encipher(reply);
    ASSERT_EQ(static_cast<ssize_t>(enciphered.size()),
              write(pty_.master, enciphered.data(), enciphered.size()));

    std::uint8_t frame[karvello::kFrameBufferSize];
    int frameLen = -1;
    ASSERT_EQ(1, ReceiveCommandSafe(pty_.slave, frame, &frameLen, 1000));
    EXPECT_EQ(Bytes(frame, frame + frameLen), reply);
    EXPECT_TRUE(InStep());
}

// What the module sends, piece by piece with pauses, and how the host's receive must end.
TEST_F(SecureLine, ReceiveCases) {
    struct Piece {
        int pause_ms;  // before this piece is written
        Bytes bytes;
    };
    struct Case {
        const char* what;
        unsigned timeout_ms;
        bool received;             // the good reply came out deciphered
        std::size_t left_on_line;  // bytes written after the reply, still unread
        std::vector<Piece> (*script)(SecureLine& t, const Bytes& reply);
    };
    const Case cases[] = {
        {"reply alone", 1000, true, 0,
         [](SecureLine& t, const Bytes& r) {
             return std::vector<Piece>{{0, t.Encipher(r)}};
         }},
        {"noise before the head takes no keystream", 1000, true, 0,
         [](SecureLine& t, const Bytes& r) {
             Bytes noise = t.Noise(5);
             return std::vector<Piece>{{0, noise}, {0, t.Encipher(r)}};
         }},
        {"a header failing its CRC-5 takes three keystream bytes", 1000, true, 0,
         [](SecureLine& t, const Bytes& r) {
             Bytes bad = t.Encipher({0x55, r[1], static_cast<std::uint8_t>(r[2] ^ 0x01)});
             return std::vector<Piece>{{0, bad}, {0, t.Encipher(r)}};
         }},
        {"body arriving in two pieces", 1000, true, 0,
         [](SecureLine& t, const Bytes& r) {
             const Bytes w = t.Encipher(r);
             return std::vector<Piece>{{0, Sub(w, 0, 9)}, {30, Sub(w, 9, w.size() - 9)}};
         }},
        {"bytes after the frame stay on the line", 1000, true, 4,
         [](SecureLine& t, const Bytes& r) {
             return std::vector<Piece>{{0, t.Encipher(r)}, {0, {0x55, 0x00, 0xE7, 0x01}}};
         }},
        {"head byte, then silence", 100, false, 0,
         [](SecureLine& t, const Bytes& r) {
             return std::vector<Piece>{{0, t.Encipher({r[0]})}};
         }},
    };

    const Bytes reply =
        Reply({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UhfInitSafeKey(key_.data(), iv_.data());
        module_out_.Init(key_.data(), iv_.data());
        Drain(pty_.slave);

        const std::vector<Piece> pieces = c.script(*this, reply);
        std::thread module([&] {
            for (const Piece& p : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
                ASSERT_EQ(static_cast<ssize_t>(p.bytes.size()),
                          write(pty_.master, p.bytes.data(), p.bytes.size()));
            }
        });
        std::uint8_t frame[karvello::kFrameBufferSize];
        int frameLen = -1;
        const auto start = std::chrono::steady_clock::now();
        const int result = ReceiveCommandSafe(pty_.slave, frame, &frameLen, c.timeout_ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        module.join();

        if (c.received) {
            ASSERT_EQ(1, result);
            EXPECT_EQ(Bytes(frame, frame + frameLen), reply);
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(-1, frameLen) << "frameLen is set only on success";
            EXPECT_GE(waited, std::chrono::milliseconds(c.timeout_ms))
                << "gave up before the limit";
        }
        EXPECT_TRUE(InStep());
        // What the module wrote after the frame is still there for the next read, and no more.
        EXPECT_EQ(ReadN(pty_.slave, c.left_on_line).size(), c.left_on_line);
        EXPECT_TRUE(Drain(pty_.slave).empty());
    }
}

// ----------------------------------------------------------------------------------------------
// Before any InitKey, in a process of its own: the globals are zero, so the first 16 bytes of
// each direction pass unchanged and the stream goes on under the all-zero key.

// Runs in the child; its exit status is the verdict.
int CheckStreamsBeforeInitKey() {
    bool ok = indexOut == 0 && indexIn == 0;
    const std::uint8_t zero[16] = {};
    for (const std::uint8_t* g : {KeyOut_Root, KeyIn_Root, KeyOut, KeyIn, Value_Init}) {
        ok = ok && std::memcmp(g, zero, 16) == 0;
    }
    if (!ok) std::fprintf(stderr, "globals not zero at load\n");

    karvello::test::PtyPair pty;
    const Bytes frame = {0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72, 0x11, 0x22,
                         0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    const Bytes block2 = OpensslOfb(zero, zero, 16);  // SM4 of the zero block under the zero key
    Bytes expected = frame;
    for (int i = 16; i < 20; ++i) expected[i] ^= block2[i - 16];
    if (SendCommandSafe(pty.slave, frame.data(), 20) != 1 || ReadN(pty.master, 20) != expected) {
        std::fprintf(stderr, "outbound bytes differ\n");
        ok = false;
    }

    std::uint8_t got[karvello::kFrameBufferSize];
    int len = 0;
    if (write(pty.master, frame.data(), 8) != 8 ||
        ReceiveCommandSafe(pty.slave, got, &len, 1000) != 1 ||
        Bytes(got, got + len) != Sub(frame, 0, 8)) {
        std::fprintf(stderr, "inbound frame not passed unchanged\n");
        ok = false;
    }
    return ok ? 0 : 1;
}

TEST(SecureBeforeInitKey, FirstBlockIsZeroThenZeroKeyBlocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh exec: the library as loaded
    EXPECT_EXIT(std::exit(CheckStreamsBeforeInitKey()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
