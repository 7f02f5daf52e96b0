// Checksums, frame building and the receiver state machine, without any descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Karvello_API2.h"
#include "link/assembler.h"
#include "link/frame.h"

namespace {

using Frame = std::vector<unsigned char>;

// Bit-at-a-time CRC-16 straight from the definition, as the reference for the table version.
unsigned ReferenceCrc16(const unsigned char* p, int n) {
    unsigned reg = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            const unsigned fb = ((p[i] >> b) & 1U) ^ ((reg >> 15) & 1U);
            reg = (reg << 1) & 0xFFFF;
            if (fb != 0) reg ^= 0x1021;
        }
    }
    return ~reg & 0xFFFF;
}

Frame Build(const unsigned char* address, unsigned char code,
            std::initializer_list<karvello::Piece> p) {
    Frame f(FRAME_BUFFER_SIZE);
    const int n = karvello::BuildFrame(f.data(), address, code, p);
    f.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return f;
}

TEST(Checksums, CatalogueValuesAndHelpers) {
    unsigned char crc[2] = {0xAA, 0xAA};
    const unsigned char digits[] = "123456789";
    EXPECT_EQ(CRC16(digits, 9, crc), 0xD64E);
    EXPECT_EQ(crc[0], 0xD6);
    EXPECT_EQ(crc[1], 0x4E);
    CRC16(digits, 0, crc);
    EXPECT_EQ(crc[0], 0x00);
    EXPECT_EQ(crc[1], 0x00);

    const unsigned char h1[] = {0x55, 0x00, 0xC0};
    const unsigned char h2[] = {0x55, 0x81, 0x00};
    EXPECT_EQ(CRC5(h1, 19), 0x0E);
    EXPECT_EQ(CRC5(h2, 19), 0x0D);

    EXPECT_EQ(GetBit(0x80, 0), 1);
    EXPECT_EQ(GetBit(0x80, 7), 0);
    EXPECT_EQ(GetBit(0x80, 8), -1);
    EXPECT_EQ(GetBit(0x80, -1), -1);

    const unsigned char x[] = {0x01, 0x02, 0x04};
    EXPECT_EQ(XOR(x, 3), 0x07);
    EXPECT_EQ(XOR(x, 0), 0);
    EXPECT_EQ(XOR(x, -3), 0);
}

TEST(Checksums, Crc16MatchesBitwiseReferenceOnRandomSlices) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(1100);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (int round = 0; round < 500; ++round) {
        const int offset = static_cast<int>(rng() % 64);
        const int len = static_cast<int>(rng() % 1030);
        unsigned char crc[2];
        const int v = CRC16(data.data() + offset, len, crc);
        const unsigned want = len > 0 ? ReferenceCrc16(data.data() + offset, len) : 0;
        ASSERT_EQ(static_cast<unsigned>(v), want) << "offset " << offset << " len " << len;
        ASSERT_EQ(crc[0], want >> 8);
        ASSERT_EQ(crc[1], want & 0xFF);
    }
}

TEST(Frames, WorkedExamples) {
    const unsigned char addr[] = {0x12, 0x34};
    EXPECT_EQ(Build(nullptr, 0x01, {0x00}), (Frame{0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51}));
    EXPECT_EQ(Build(addr, 0x01, {0x00}),
              (Frame{0x55, 0x81, 0x0D, 0x12, 0x34, 0x01, 0x00, 0xF1, 0x60}));
    // A reply: status 0x00, data 0x1E.
    EXPECT_EQ(Build(nullptr, 0x01, {0x00, 0x1E}),
              (Frame{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72}));
}

TEST(Frames, LargestFrameAndRefusals) {
    std::vector<unsigned char> body(1018, 0xA5);
    const unsigned char addr[] = {0x00, 0x01};
    Frame f = Build(nullptr, 0x09, {karvello::Bytes(body.data(), 1018)});
    ASSERT_EQ(f.size(), 1024U);
    EXPECT_EQ(f[1], 0x7F);
    EXPECT_EQ(f[2], 0xF4);
    EXPECT_TRUE(karvello::FrameValid(f.data(), 1024));
    f = Build(addr, 0x09, {karvello::Bytes(body.data(), 1016)});
    ASSERT_EQ(f.size(), 1024U);
    EXPECT_EQ(f[1], 0xFF);
    EXPECT_EQ(f[2], 0xF2);

    unsigned char out[FRAME_BUFFER_SIZE];
    EXPECT_EQ(karvello::BuildFrame(out, nullptr, 0x09, {karvello::Bytes(body.data(), 1019)}), -1);
    EXPECT_EQ(karvello::BuildFrame(out, addr, 0x09, {karvello::Bytes(body.data(), 1017)}), -1);
    EXPECT_EQ(karvello::BuildFrame(out, nullptr, 0x09, {karvello::Bytes(body.data(), -1)}), -1);
}

// Feeds a byte stream to a plain assembler in reads of what it asks for, as the receivers do;
// returns the frame size on a complete frame, 0 on a trailer mismatch, -1 when the stream ended
// first. consumed says how many bytes were read off the stream, all of each read.
int Assemble(const Frame& stream, Frame& out, size_t& consumed) {
    out.assign(FRAME_BUFFER_SIZE, 0);
    karvello::FrameAssembler fa(out.data());
    karvello::ClearStream clear;
    consumed = 0;
    while (consumed < stream.size()) {
        const size_t read = std::min(static_cast<size_t>(fa.Wanted()), stream.size() - consumed);
        const size_t from = consumed;
        consumed += read;
        for (size_t i = from; i < from + read; ++i) {
            const auto step = fa.Feed(stream[i], clear);
            if (step == karvello::FrameAssembler::Step::Complete) return fa.size();
            if (step == karvello::FrameAssembler::Step::TrailerBad) return 0;
        }
    }
    return -1;
}

TEST(Assembler, HuntsThroughNoiseStrayHeadsAndShortHeaders) {
    const Frame reply{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72};
    // A header that passes its CRC-5 but announces L = 2 (too short for code and status).
    const unsigned char short_b2 =
        static_cast<unsigned char>(0x40 | karvello::HeaderCrc5(0x00, 0x40));
    struct Case {
        const char* name;
        Frame prefix;
    } cases[] = {
        {"clean", {}},
        {"noise", {0x00, 0xFF, 0x13}},
        {"stray head with bad header", {0x55, 0x12, 0x34}},
        {"header announcing L = 2", {0x55, 0x00, short_b2}},
        // The header's first byte announces a long frame; the header is then rejected.
        {"stray head announcing a long frame", {0x55, 0x7F, 0x00}},
    };
    for (const auto& c : cases) {
        Frame stream = c.prefix;
        stream.insert(stream.end(), reply.begin(), reply.end());
        stream.push_back(0x99);  // a byte after the frame must stay unread
        Frame out;
        size_t consumed = 0;
        ASSERT_EQ(Assemble(stream, out, consumed), 8) << c.name;
        EXPECT_EQ(Frame(out.begin(), out.begin() + 8), reply) << c.name;
        EXPECT_EQ(consumed, stream.size() - 1) << c.name;
    }
    // The shortest frame right after a rejected header whose first byte announced a long frame:
    // the reads made while the header was under way end at that frame's end at the latest.
    const Frame shortest{0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51};
    for (const unsigned char b1 : {0x00, 0x01, 0x7F, 0xFF}) {
        Frame stream{0x55, b1, 0x00};
        ASSERT_FALSE(karvello::HeaderAcceptable(b1, 0x00));
        stream.insert(stream.end(), shortest.begin(), shortest.end());
        stream.push_back(0x99);
        Frame out;
        size_t consumed = 0;
        ASSERT_EQ(Assemble(stream, out, consumed), 7) << int{b1};
        EXPECT_EQ(consumed, stream.size() - 1) << int{b1};
    }
}

TEST(Assembler, BadTrailerAndLargestFrame) {
    Frame bad{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x73};
    Frame out;
    size_t consumed = 0;
    EXPECT_EQ(Assemble(bad, out, consumed), 0);

    std::vector<unsigned char> body(1018, 0x3C);
    const Frame big = Build(nullptr, 0x22, {karvello::Bytes(body.data(), 1018)});
    ASSERT_EQ(big.size(), 1024U);
    EXPECT_EQ(Assemble(big, out, consumed), 1024);
    EXPECT_EQ(Frame(out.begin(), out.begin() + 1024), big);
}

}  // namespace
