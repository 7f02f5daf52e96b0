// The security unit through the virtual module on all four channels: the authentication and
// identification handshakes, key download and save, certificates. The host's side of the
// cryptography is done here with the library's own block cipher, as an app would.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "Karvello_API2.h"
#include "support/sim_port.h"

namespace {

using karvello::sim::ReaderModel;
using karvello::test::Bytes;
using Block = ReaderModel::Block;

Block Encrypt(const Block& key, const std::uint8_t* in) {
    Block out{};
    UhfEncrypt(key.data(), in, out.data());
    return out;
}

Bytes Cat(const Block& a, const Block& b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class SecurityUnit : public karvello::test::SimPort {
protected:
    ReaderModel& reader() { return sim.reader(); }

    // Sends a request built here (for what the library would never send) and returns the
    // module's status byte, 0xFF when no answer came.
    std::uint8_t RawStatus(std::uint8_t code, const Bytes& params) {
        const Bytes request = Expected(code, params);
        const int n = static_cast<int>(request.size());
        if ((secure() ? SendCommandSafe(fd, request.data(), n)
                      : SendCommand(fd, request.data(), n)) != 1) {
            return 0xFF;
        }
        unsigned char reply[FRAME_BUFFER_SIZE];
        int size = 0;
        const int ok = secure() ? ReceiveCommandSafe(fd, reply, &size, 2000)
                                : ReceiveCommand(fd, reply, &size, 2000);
        return ok == 1 ? reply[4 + (addressed() ? 2 : 0)] : 0xFF;
    }

    Block Fresh() {
        Block b{};
        for (auto& v : b) v = static_cast<std::uint8_t>(rng_());
        return b;
    }

private:
    std::mt19937 rng_{5};
};

// The two handshakes differ in their codes, the identification's option byte and the key.
struct Handshake {
    const char* name;
    Block key;
    bool (ReaderModel::*passed)() const;
    int (*request)(int, const unsigned char*, unsigned char*, int*, unsigned char*, unsigned char);
    int (*token)(int, const unsigned char*, const unsigned char*, int, unsigned char*, int*,
                 unsigned char*, unsigned char);
    int (*finish)(int, const unsigned char*, unsigned char, unsigned char*, unsigned char);
};

const Handshake kHandshakes[] = {
    {"authenticate", ReaderModel::kFactoryAuthKey, &ReaderModel::host_authenticated,
     [](int fd, const unsigned char* a, unsigned char* p, int* l, unsigned char* s,
        unsigned char f) { return UhfAuthenticateRequest(fd, a, 0x01, p, l, s, f); },
     [](int fd, const unsigned char* a, const unsigned char* t, int n, unsigned char* p, int* l,
        unsigned char* s,
        unsigned char f) { return UhfAuthenticateToken1(fd, a, t, n, p, l, s, f); },
     UhfAuthenticateFinish},
    {"identify", ReaderModel::kFactoryIdentifyKey, &ReaderModel::host_identified,
     [](int fd, const unsigned char* a, unsigned char* p, int* l, unsigned char* s,
        unsigned char f) { return UhfIdentifyRequest(fd, a, 0x01, p, l, s, f); },
     [](int fd, const unsigned char* a, const unsigned char* t, int n, unsigned char* p, int* l,
        unsigned char* s,
        unsigned char f) { return UhfIdentifyToken1(fd, a, 0x01, t, n, p, l, s, f); },
     UhfIdentifyFinish},
};

// Challenge R1 from the module; token1 = E(K, R1) || R2; the module proves the key with
// E(K, R2); the host's verdict closes the handshake. A token under another key ends it.
TEST_P(SecurityUnit, HandshakesProveTheKeyBothWays) {
    for (const Handshake& h : kHandshakes) {
        SCOPED_TRACE(h.name);
        ASSERT_EQ(h.request(fd, address, payload, &length, &status, flag()), 1);
        ASSERT_EQ(length, 16);
        const Block r2 = Fresh();
        const Bytes token1 = Cat(Encrypt(h.key, payload), r2);
        ASSERT_EQ(h.token(fd, address, token1.data(), 32, payload, &length, &status, flag()), 1);
        ASSERT_EQ(length, 16);
        const Block answer = Encrypt(h.key, r2.data());
        EXPECT_EQ(Bytes(payload, payload + 16), Bytes(answer.begin(), answer.end()));
        ASSERT_EQ(h.finish(fd, address, 0x00, &status, flag()), 1);
        EXPECT_TRUE((reader().*h.passed)());

        ASSERT_EQ(h.request(fd, address, payload, &length, &status, flag()), 1);
        const Block wrong = Encrypt(Fresh(), payload);
        const Bytes bad = Cat(wrong, r2);
        EXPECT_EQ(h.token(fd, address, bad.data(), 32, payload, &length, &status, flag()), 0);
        EXPECT_EQ(status, karvello::sim::kReaderCheckFailed);
        EXPECT_EQ(h.finish(fd, address, 0x00, &status, flag()), 0);
        EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);
    }
}

// A downloaded key is used at once and survives a power cycle only once saved. The module
// checks the check byte that the library appends; one that does not match (sent raw here,
// since the library always computes it right) is refused and the key stays.
TEST_P(SecurityUnit, KeyDownloadAndSave) {
    const Block key = Fresh();
    ASSERT_EQ(UhfKeyDownload(fd, address, 0x01, key.data(), 16, &status, flag()), 1);
    EXPECT_EQ(reader().Key(0x01), key);
    EXPECT_EQ(reader().SavedKey(0x01), ReaderModel::kFactoryAuthKey);

    Bytes raw{0x01};
    const Block other = Fresh();
    std::uint8_t check = 0;
    for (std::uint8_t b : other) {
        raw.push_back(b);
        check ^= b;
    }
    raw.push_back(static_cast<std::uint8_t>(check ^ 0x01));
    EXPECT_EQ(RawStatus(0x18, raw), karvello::sim::kReaderCheckFailed);
    EXPECT_EQ(reader().Key(0x01), key);
    raw.back() = check;
    EXPECT_EQ(RawStatus(0x18, raw), karvello::sim::kStatusOk);
    EXPECT_EQ(reader().Key(0x01), other);

    ASSERT_EQ(UhfKeySave(fd, address, 0x01, &status, flag()), 1);
    EXPECT_EQ(reader().SavedKey(0x01), other);
    EXPECT_EQ(UhfKeySave(fd, address, 0x01, &status, flag()), 0);  // nothing new to save
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);
    ASSERT_EQ(UhfKeyDownload(fd, address, 0x01, key.data(), 16, &status, flag()), 1);
    reader().Reset();
    EXPECT_EQ(reader().Key(0x01), other);

    // The new key is the one the authentication handshake expects from now on.
    ASSERT_EQ(UhfAuthenticateRequest(fd, address, 0x01, payload, &length, &status, flag()), 1);
    const Bytes token1 = Cat(Encrypt(other, payload), Fresh());
    EXPECT_EQ(
        UhfAuthenticateToken1(fd, address, token1.data(), 32, payload, &length, &status, flag()),
        1);
}

// The module's application data, signed by the issuer, is accepted once.
TEST_P(SecurityUnit, CertificateApplyAndDownload) {
    ASSERT_EQ(UhfCertificateApply(fd, address, payload, &length, &status, flag()), 1);
    ASSERT_EQ(length, 16);
    const Block app = Encrypt(ReaderModel::kIssuerKey, payload);
    const Block forged = Encrypt(Fresh(), payload);

    EXPECT_EQ(UhfCertificateDownload(fd, address, forged.data(), 16, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderCheckFailed);
    ASSERT_EQ(UhfCertificateDownload(fd, address, app.data(), 16, &status, flag()), 1);
    EXPECT_EQ(reader().Certificate(), Bytes(app.begin(), app.end()));
    EXPECT_EQ(UhfCertificateDownload(fd, address, app.data(), 16, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);
}

TEST_P(SecurityUnit, RandomBytesOfTheAskedLength) {
    ASSERT_EQ(UhfGetRandom(fd, address, 0x08, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 8);
    const Bytes first(payload, payload + 8);
    ASSERT_EQ(UhfGetRandom(fd, address, 0x08, payload, &length, &status, flag()), 1);
    EXPECT_NE(Bytes(payload, payload + 8), first);
    EXPECT_EQ(UhfGetRandom(fd, address, 0x00, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
}

KARVELLO_ALL_CHANNELS(SecurityUnit);

}  // namespace
