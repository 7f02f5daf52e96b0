/*
 * Turns a tag's decoded PC word, TID start and ISO 15693 UID into a line of text or a JSON object,
 * with epc::DecodeTid and the manufacturer register supplying the fields. Each Text form and its
 * Json form pick the same cases.
 */
#include "tag_views.h"

#include <cstdio>

#include "karvello/epc.h"

namespace karvello::cli {

namespace {

// Three hex digits, zero-padded: 5 gives "0x005".
std::string Hex3(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%03X", v);
    return buf;
}

// "0x04 NXP Semiconductors"; the code alone when it is not in the register's list.
std::string Manufacturer(std::uint8_t code) {
    const std::string_view name = epc::ManufacturerName(code);
    return Hex2(code) + (name.empty() ? "" : " " + std::string(name));
}

constexpr std::uint8_t kGs1Class = 0xE2;
constexpr std::uint8_t kIsoClass = 0xE0;

}  // namespace

// epc_words counts 16-bit words, so 6 words read "96-bit EPC". The AFI part appears only when
// pc.afi() has a value.
std::string PcText(const epc::PcWord& pc) {
    const auto afi = pc.afi();
    return std::to_string(pc.epc_words * 16) + "-bit EPC, UMI " + std::to_string(pc.umi) + ", XI " +
           std::to_string(pc.xi) + ", NSI " + Hex3(pc.nsi) +
           (afi ? " (ISO, AFI " + Hex2(*afi) + ")" : "");
}

Json PcJson(const epc::PcWord& pc) {
    Json j = {{"epc_words", pc.epc_words},
              {"umi", pc.umi},
              {"xi", pc.xi},
              {"toggle", pc.toggle},
              {"nsi", pc.nsi}};
    if (const auto afi = pc.afi()) j["afi"] = *afi;
    return j;
}

std::string TidText(const ByteString& tid) {
    if (tid.empty()) return "";
    const auto t = epc::DecodeTid(tid);
    // The EPCglobal and ISO classes get their decoded fields. A TID that does not decode, or that
    // has another class, is named by its first byte alone.
    if (t && t->allocation_class == kGs1Class) {
        return "class E2 (EPCglobal), mask designer " + Hex3(t->mask_designer) + ", model " +
               Hex3(t->model) + ", XTID " + std::to_string(t->extended) + ", security " +
               std::to_string(t->security) + ", file " + std::to_string(t->file);
    }
    if (t && t->allocation_class == kIsoClass) {
        return "class E0 (ISO/IEC 7816-6), manufacturer " + Manufacturer(t->manufacturer);
    }
    return "class " + Hex2(tid[0]);
}

Json TidJson(const ByteString& tid) {
    if (tid.empty()) return nullptr;
    // "class" is the raw first byte and is set even when DecodeTid fails, so the JSON is null only
    // for an empty TID.
    Json j = {{"class", tid[0]}};
    const auto t = epc::DecodeTid(tid);
    if (t && t->allocation_class == kGs1Class) {
        j["mask_designer"] = t->mask_designer;
        j["model"] = t->model;
        j["xtid"] = t->extended;
        j["security"] = t->security;
        j["file"] = t->file;
    } else if (t && t->allocation_class == kIsoClass) {
        j["manufacturer"] = t->manufacturer;
    }
    return j;
}

std::string UidText(const ByteString& uid) {
    // Only an 8-byte UID that begins with E0 qualifies, and its second byte is the manufacturer
    // code.
    if (uid.size() != 8 || uid[0] != kIsoClass) return "";
    return Manufacturer(uid[1]);
}

Json UidJson(const ByteString& uid) {
    if (UidText(uid).empty()) return nullptr;
    // "name" is empty when the code is not in the register's list, while "code" is always present.
    return {{"code", uid[1]}, {"name", std::string(epc::ManufacturerName(uid[1]))}};
}

}  // namespace karvello::cli
