// The karvello tool decoding captures: a log capture of the frames on the line, and a secure
// capture deciphered with the key and initial vector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "protocol/commands.h"
#include "support/hex_bytes.h"
#include "tool_process.h"

namespace {

using namespace karvello::clitest;

TEST(Cli, DecodesALogCapture) {
    const std::string dir = TempDir();
    const std::string capture = dir + "/logcat.txt";
    std::string text;
    for (const char* b : {"55", " 0", "CE", " 1", " 0", "D6", "51"}) {
        text += "12-13 10:00:00.100  4242  4242 D ModuleControl: send = " + std::string(b) + "\n";
    }
    text += "12-13 10:00:00.101  4242  4242 D ModuleControl: return =  3\n";
    for (const char* b : {"55", " 0", "E7", " 1", " 0", "1E", "D3", "72"}) {
        text += "D ModuleControl: recv = " + std::string(b) + "\n";
    }
    text +=
        "D ModuleControl: CRC16 = D3\nD ModuleControl: CRC16 = 72\nD ModuleControl: return =  B\n";
    WriteFile(capture, text);

    const Result r = RunTool({"decode", capture});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "#1 send (line 1)  55 00 CE 01 00 D6 51\n"
              "    length 7, code 0x01 output power\n"
              "    request: mode 0x00 (get)\n"
              "    CRC-5 0x0E ok, CRC-16 D6 51 ok\n"
              "    at 10:00:00.100\n"  // the lines of the reply carry no time
              "#2 recv (line 9)  55 00 E7 01 00 1E D3 72\n"
              "    length 8, code 0x01 output power\n"
              "    reply: status 0x00, data field 1 byte(s): 1E\n"
              "    CRC-5 0x07 ok, CRC-16 D3 72 ok\n"
              "2 frames\n");

    // Hex on standard input: noise, an addressed request whose code three front ends share, and
    // its reply with a broken trailer.
    const Result h = RunTool({"--json", "decode"},
                             "00 FF 13\n55 81 0D 00 01 22 00 7A 4F\n"
                             "55 82 0A 00 01 22 00 07 30 00 AA BB CC DD EE CE 84\n");
    ASSERT_EQ(h.code, 0) << h.err;
    const Json j = Json::parse(h.out);
    ASSERT_EQ(j["items"].size(), 3U) << h.out;
    EXPECT_EQ(j["items"][0]["kind"], "skipped");
    const Json& req = j["items"][1];
    EXPECT_EQ(req["address"], "0001");
    EXPECT_EQ(req["names"],
              Json({"UHF inventory", "ISO 14443A inventory", "ISO 15693 read one block"}));
    EXPECT_EQ(req["readings"][0]["mode_name"], "one tag");
    EXPECT_TRUE(req["crc16_ok"].get<bool>());
    const Json& reply = j["items"][2];
    EXPECT_EQ(reply["direction"], "recv");  // guessed: the code of the request before it
    EXPECT_EQ(reply["status"], 0);
    EXPECT_EQ(reply["data"], "073000AABBCCDDEE");
    EXPECT_FALSE(reply["crc16_ok"].get<bool>());
    EXPECT_EQ(j["crc16_failures"], 1);
    std::filesystem::remove_all(dir);
}

TEST(Cli, DecipherASecureCapture) {
    // Both keystreams as the host makes them: B1 = E(K, IV), Bn+1 = E(K, Bn).
    std::vector<std::uint8_t> key = karvello::test::Unhex(kKey);
    std::vector<std::uint8_t> iv = karvello::test::Unhex(kIv);
    unsigned char stream[32];
    UhfEncrypt(key.data(), iv.data(), stream);
    UhfEncrypt(key.data(), stream, stream + 16);
    const std::vector<unsigned char> request = {0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51};
    const std::vector<unsigned char> reply = {0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72};
    auto hex = [](unsigned char b) {
        char s[4];
        std::snprintf(s, sizeof s, "%02X ", b);
        return std::string(s);
    };
    std::string text = "send:";
    for (std::size_t i = 0; i < request.size(); ++i) text += " " + hex(request[i] ^ stream[i]);
    // Two noise bytes that decipher to 00 while the receiver hunts: they take no keystream.
    text += "\nrecv: " + hex(stream[0]) + hex(stream[0]);
    for (std::size_t i = 0; i < reply.size(); ++i) text += hex(reply[i] ^ stream[i]);
    text += "\n";

    const Result r = RunTool({"decode", "--key", kKey, "--iv", kIv}, text);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("request: mode 0x00 (get)\n    CRC-5 0x0E ok, CRC-16 D6 51 ok"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 byte(s) outside any frame"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(
            "reply: status 0x00, data field 1 byte(s): 1E\n    CRC-5 0x07 ok, CRC-16 D3 72 ok"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n2 frames\n"), std::string::npos) << r.out;

    // Without the key nothing in it is a frame.
    const Result plain = RunTool({"decode"}, text);
    EXPECT_NE(plain.out.find("\n0 frames\n"), std::string::npos) << plain.out;
}

}  // namespace
