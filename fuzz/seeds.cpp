// Writes the seed corpora of the fuzz targets from real frames: requests and replies of
// several families as the driver builds them, with and without the reader address, in clear
// and enciphered with the targets' key, alone and in the company of noise, stray headers,
// damaged trailers and cut-off frames. Usage: karvello-fuzz-seeds <corpus dir>; it writes
// <dir>/<target>/seed-NN files (the committed fuzz/corpus was made this way).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/frame.h"
#include "reference.h"
#include "secure/keystream.h"

namespace {

using namespace karvello;
using Buf = std::vector<std::uint8_t>;

// Builds one frame with BuildFrame in a stack buffer, using the address 12 34 when addressed. A
// negative length from it gives an empty Buf, so that seed is written empty.
Buf Frame(bool addressed, std::uint8_t code, const Buf& body) {
    const std::uint8_t address[2] = {0x12, 0x34};
    std::uint8_t buf[kFrameBufferSize];
    const int n = BuildFrame(buf, addressed ? address : nullptr, code,
                             {Piece(body.data(), static_cast<int>(body.size()))});
    return n < 0 ? Buf{} : Buf(buf, buf + n);
}

// Joins the parts in the order given, so Cat({noise, power}) puts the six noise bytes before the
// frame.
Buf Cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Line contents, plain: each a realistic reply stream.
std::vector<Buf> Lines() {
    const Buf epc = {0x30, 0x00, 0xE2, 0x00, 0x34, 0x12, 0x01,
                     0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // Filler bytes are i*7 kept to their low eight bits: byte 40 is 280 mod 256 = 0x18. With the
    // leading status byte, the largest frame's body is 1018 bytes.
    Buf big(1017);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const Buf power = Frame(false, 0x01, {0x00, 0x1E});  // 55 00 E7 01 00 1E D3 72
    const Buf power_a = Frame(true, 0x01, {0x00, 0x1E});
    const Buf inventory = Frame(false, 0x22, Cat({{0x00, 0x0E}, epc}));
    const Buf read = Frame(true, 0x24, {0x00, 0x11, 0x22, 0x33, 0x44});
    const Buf loop = Frame(false, 0x22, {0x01});
    const Buf largest = Frame(false, 0x62, Cat({{0x00}, big}));
    Buf bad_trailer = power;
    // Flipping every bit of the last byte breaks the CRC-16 trailer while the header stays valid.
    bad_trailer.back() ^= 0xFF;
    const Buf stray = {0x55, 0x00, 0xE1};
    const Buf noise = {0x00, 0xFF, 0x13, 0x54, 0x56, 0xAA};
    // The header passes its CRC-5, but its length field is ((0x00 & 0x7F) << 3) | (0x40 >> 5) = 2,
    // below the six a frame needs. A receiver must therefore hunt again after these three bytes.
    const Buf short_header = {0x55, 0x00, static_cast<std::uint8_t>(0x40 | HeaderCrc5(0x00, 0x40))};
    return {
        power,
        power_a,
        inventory,
        read,
        largest,
        Cat({noise, power}),
        Cat({stray, inventory}),
        Cat({short_header, power}),
        Cat({bad_trailer, power}),
        Cat({loop, loop, power}),
        Buf(inventory.begin(), inventory.begin() + 9),  // cut off
        Frame(false, 0x01, {}),                         // no status byte: six bytes
        Frame(true, 0x01, {}),
        Frame(false, 0x81, {0x00}),  // another code
    };
}

void Write(const std::filesystem::path& dir, const std::vector<Buf>& seeds) {
    std::filesystem::create_directories(dir);
    int i = 0;
    for (const Buf& s : seeds) {
        char name[32];
        // Files are named seed-00, seed-01 and so on in list order, and an existing file of the
        // same name is overwritten.
        std::snprintf(name, sizeof name, "seed-%02d", i++);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
}

Buf Encipher(const Buf& plain, std::size_t skip) {
    KeystreamPairStorage storage;
    Keystream ks(storage.OutRefs());
    ks.Init(fuzz::kKey, fuzz::kIv);
    // Each call makes a fresh keystream and drops its first skip bytes, so the output is what the
    // stream gives from position skip.
    for (std::size_t i = 0; i < skip; ++i) ks.Take();
    Buf out(plain.size());
    ks.Apply(plain.data(), out.data(), static_cast<int>(plain.size()));
    return out;
}

std::string Hex(const Buf& b) {
    std::string s;
    // Each byte becomes two upper-case hex digits and a space, as 0x1E gives "1E ". The four chars
    // hold those three and the terminator.
    char two[4];
    for (std::uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02X ", v);
        s += two;
    }
    return s;
}

std::string LogLines(const char* what, const Buf& b) {
    std::string s;
    char line[64];
    for (std::uint8_t v : b) {
        // %2X pads with a space, so 0x0B prints as " B", the same form as the "return =  B" line
        // below.
        std::snprintf(line, sizeof line,
                      "12-13 10:00:00.100  4242  4242 D ModuleControl: %s = %2X\n", what, v);
        s += line;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::vector<Buf> lines = Lines();

    // The plain receiver target takes the lines as they are, and the other corpora are derived
    // from them below.
    Write(root / "receiver_plain", lines);

    std::vector<Buf> secure;
    std::vector<Buf> reply;
    std::vector<Buf> frame;
    std::size_t skip = 0;
    for (const Buf& l : lines) {
        // A secure seed is its keystream offset as one byte, then the line enciphered from that
        // offset. Across the lines, skip runs 0, 5, 10, ... 30, then 3, 8.
        secure.push_back(Cat({{static_cast<std::uint8_t>(skip)}, Encipher(l, skip)}));
        const bool addressed = l.size() > 1 && (l[1] & 0x80) != 0;
        // An addressed line has two address bytes before its code, so the code is at index 5
        // rather than 3. In power, 55 00 E7 01 ..., index 1 is 0x00, so the code is 0x01. Lines of
        // three bytes or fewer fall back to code 0x01.
        const std::uint8_t code = l.size() > 3 ? l[addressed ? 5 : 3] : 0x01;
        // whole data field, echo first; then the same line secure, first data byte, status first
        reply.push_back(
            Cat({{static_cast<std::uint8_t>((addressed ? 0x40 : 0) | 1), code, 0x00, 0}, l}));
        reply.push_back(Cat({{static_cast<std::uint8_t>((addressed ? 0xC0 : 0x80) | 4 | 2), code,
                              0x00, static_cast<std::uint8_t>(skip)},
                             Encipher(l, skip)}));
        frame.push_back(l);
        skip = (skip + 5) % 32;
    }
    // Requests to build: flags (bit 0 address, bit 1 a negative run), address, code, parameters.
    frame.push_back({0x00, 0x12, 0x34, 0x01, 0x00});
    frame.push_back({0x01, 0x12, 0x34, 0x24, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xE2, 0x00});
    frame.push_back(Cat({{0x01, 0x00, 0x01, 0x09}, Buf(1012, 0x5A)}));  // the largest packet
    frame.push_back({0x02, 0x00, 0x01, 0x12, 0x00});
    Write(root / "receiver_secure", secure);
    Write(root / "reply", reply);
    Write(root / "frame", frame);

    const Buf request = Frame(false, 0x01, {0x00});
    const Buf request_a = Frame(true, 0x24, {0x00, 0x03, 0x00, 0x00, 0x00, 0x02});
    std::vector<Buf> decode;
    // A decode seed is an options byte followed by the text.
    auto text = [&](std::uint8_t options, const std::string& s) {
        decode.push_back(Cat({{options}, Buf(s.begin(), s.end())}));
    };
    text(0, LogLines("send", request) + LogLines("recv", lines[0]) +
                "12-13 10:00:00.200  4242  4242 D ModuleControl: CRC16 = D3\n"
                "12-13 10:00:00.200  4242  4242 D ModuleControl: return =  B\n");
    text(0, "# a request and its reply\nsend: " + Hex(request) + "\nrecv: " + Hex(lines[0]) + "\n");
    // lines[3] is the addressed reply with code 0x24, the code that request_a asks for.
    text(0, "> " + Hex(request_a) + "\n< " + Hex(lines[3]) + "\n");
    text(0, Hex(request) + "\n" + Hex(lines[0]) + "\n" + Hex(lines[5]) + "\n");
    text(2, Hex(request) + Hex(request) + "\n");
    text(4, "rx " + Hex(lines[9]) + "\nreturn =  0\n");
    // The enciphered request and reply both start at keystream position 0.
    text(1, "send: " + Hex(Encipher(request, 0)) + "\nrecv: " + Hex(Encipher(lines[2], 0)) + "\n");
    text(1, "tx 0x" + Hex(Encipher(request_a, 0)) + "\nrx " + Hex(Encipher(lines[3], 0)) + "\n");
    Write(root / "decode", decode);
    return 0;
}
