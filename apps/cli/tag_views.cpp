#include "tag_views.h"

#include <cstdio>

namespace karvello::cli {

namespace {

std::string Hex3(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%03X", v);
    return buf;
}

// IC manufacturer codes of the ISO/IEC 7816-6 register that ISO 15693 UIDs and E0-class TIDs
// carry (the common ones).
const char* ManufacturerName(int code) {
    switch (code) {
        case 0x01:
            return "Motorola";
        case 0x02:
            return "STMicroelectronics";
        case 0x03:
            return "Hitachi";
        case 0x04:
            return "NXP Semiconductors";
        case 0x05:
            return "Infineon Technologies";
        case 0x06:
            return "Cylink";
        case 0x07:
            return "Texas Instruments";
        case 0x08:
            return "Fujitsu";
        case 0x09:
            return "Matsushita Electronics";
        case 0x0A:
            return "NEC";
        case 0x0B:
            return "Oki Electric";
        case 0x0C:
            return "Toshiba";
        case 0x0D:
            return "Mitsubishi Electric";
        case 0x0E:
            return "Samsung Electronics";
        case 0x0F:
            return "Hynix";
        case 0x10:
            return "LG Semiconductors";
        case 0x16:
            return "EM Microelectronic-Marin";
        default:
            return nullptr;
    }
}

std::string Manufacturer(int code) {
    const char* name = ManufacturerName(code);
    return Hex2(static_cast<unsigned>(code)) + (name != nullptr ? std::string(" ") + name : "");
}

}  // namespace

PcBits DecodePc(const ByteString& pc) {
    PcBits b;
    if (pc.size() < 2) return b;
    const int w = pc[0] << 8 | pc[1];
    b.epc_words = w >> 11;
    b.umi = (w & 0x0400) != 0;
    b.xi = (w & 0x0200) != 0;
    b.toggle = (w & 0x0100) != 0;
    b.nsi = w & 0x01FF;
    return b;
}

std::string PcText(const PcBits& pc) {
    return std::to_string(pc.epc_words * 16) + "-bit EPC, UMI " + std::to_string(pc.umi) + ", XI " +
           std::to_string(pc.xi) + ", NSI " + Hex3(pc.nsi) +
           (pc.toggle ? " (ISO, AFI " + Hex2(static_cast<unsigned>(pc.nsi & 0xFF)) + ")" : "");
}

Json PcJson(const PcBits& pc) {
    Json j = {{"epc_words", pc.epc_words},
              {"umi", pc.umi},
              {"xi", pc.xi},
              {"toggle", pc.toggle},
              {"nsi", pc.nsi}};
    if (pc.toggle) j["afi"] = pc.nsi & 0xFF;
    return j;
}

std::string TidText(const ByteString& tid) {
    if (tid.empty()) return "";
    if (tid[0] == 0xE2 && tid.size() >= 4) {
        const int mdid = (tid[1] & 0x1F) << 4 | tid[2] >> 4;
        const int model = (tid[2] & 0x0F) << 8 | tid[3];
        return "class E2 (EPCglobal), mask designer " + Hex3(mdid) + ", model " + Hex3(model) +
               ", XTID " + std::to_string((tid[1] & 0x80) != 0) + ", security " +
               std::to_string((tid[1] & 0x40) != 0) + ", file " +
               std::to_string((tid[1] & 0x20) != 0);
    }
    if (tid[0] == 0xE0 && tid.size() >= 2) {
        return "class E0 (ISO/IEC 7816-6), manufacturer " + Manufacturer(tid[1]);
    }
    return "class " + Hex2(tid[0]);
}

Json TidJson(const ByteString& tid) {
    if (tid.empty()) return nullptr;
    Json j = {{"class", tid[0]}};
    if (tid[0] == 0xE2 && tid.size() >= 4) {
        j["mask_designer"] = (tid[1] & 0x1F) << 4 | tid[2] >> 4;
        j["model"] = (tid[2] & 0x0F) << 8 | tid[3];
        j["xtid"] = (tid[1] & 0x80) != 0;
        j["security"] = (tid[1] & 0x40) != 0;
        j["file"] = (tid[1] & 0x20) != 0;
    } else if (tid[0] == 0xE0 && tid.size() >= 2) {
        j["manufacturer"] = tid[1];
    }
    return j;
}

std::string UidText(const ByteString& uid) {
    if (uid.size() != 8 || uid[0] != 0xE0) return "";
    return Manufacturer(uid[1]);
}

Json UidJson(const ByteString& uid) {
    if (UidText(uid).empty()) return nullptr;
    const char* name = ManufacturerName(uid[1]);
    return {{"code", uid[1]}, {"name", name != nullptr ? name : ""}};
}

}  // namespace karvello::cli
