// The TID bank's first words: allocation class, and for GS1's class the flags, the mask
// designer and the model number, then the extended TID header when there is one.
#include <algorithm>

#include "karvello/epc.h"

namespace karvello::epc {
namespace {

struct Designer {
    std::uint16_t id;
    std::string_view name;
};

// GS1's list of mask designer identifiers (MDIDs), as registered by the chip makers.
constexpr Designer kDesigners[] = {
    {0x001, "Impinj"},
    {0x002, "Texas Instruments"},
    {0x003, "Alien Technology"},
    {0x004, "Intelleflex"},
    {0x005, "Atmel"},
    {0x006, "NXP Semiconductors"},
    {0x007, "STMicroelectronics"},
    {0x008, "EP Microelectronics"},
    {0x009, "Motorola (formerly Symbol Technologies)"},
    {0x00A, "Sentech Snd Bhd"},
    {0x00B, "EM Microelectronic"},
    {0x00C, "Renesas Technology"},
    {0x00D, "Mstar"},
    {0x00E, "Tyco International"},
    {0x00F, "Quanray Electronics"},
    {0x010, "Fujitsu"},
    {0x011, "LSIS"},
    {0x012, "CAEN RFID"},
    {0x013, "Productivity Engineering"},
    {0x014, "Federal Electric"},
    {0x015, "ON Semiconductor"},
    {0x016, "Ramtron"},
    {0x017, "Tego"},
    {0x018, "Ceitec"},
    {0x019, "CPA Wernher von Braun"},
    {0x01A, "TransCore"},
    {0x01B, "Nationz"},
    {0x01C, "Invengo"},
    {0x01D, "Kiloway"},
    {0x01E, "Longjing Microelectronics"},
    {0x01F, "Chipus Microelectronics"},
    {0x020, "ORIDAO"},
    {0x021, "Maintag"},
    {0x022, "Yangzhou Daoyuan Microelectronics"},
    {0x023, "Gate Elektronik"},
    {0x024, "RFMicron"},
    {0x025, "RST-Invent"},
    {0x026, "Crystone Technology"},
    {0x027, "Shanghai Fudan Microelectronics"},
    {0x028, "Farsens"},
    {0x029, "Giesecke & Devrient"},
    {0x02A, "AWID"},
    {0x02B, "Unitec Semicondutores"},
    {0x02C, "Q-Free"},
    {0x02D, "Valid"},
    {0x02E, "Fraunhofer IPMS"},
    {0x02F, "ams"},
    {0x030, "Angstrem"},
    {0x031, "Honeywell"},
    {0x032, "Huada Semiconductor"},
    {0x033, "Lapis Semiconductor"},
    {0x034, "PJSC Mikron"},
    {0x035, "Hangzhou Landa Microelectronics"},
    {0x036, "Nanjing NARI Micro-Electronic Technology"},
    {0x037, "Southwest Integrated Circuit Design"},
    {0x038, "Silictec"},
    {0x039, "Nation RFID"},
};

struct ClassName {
    std::uint8_t id;
    std::string_view name;
};
constexpr ClassName kClasses[] = {
    {0xE0, "ISO/IEC 7816-6"},
    {0xE1, "ISO/IEC 14816"},
    {0xE2, "GS1 (EPCglobal)"},
    {0xE3, "ISO/IEC 7816-6 (Gen2)"},
};

// IC manufacturer codes of the ISO/IEC 7816-6 register.
struct Manufacturer {
    std::uint8_t code;
    std::string_view name;
};
constexpr Manufacturer kManufacturers[] = {
    {0x01, "Motorola"},
    {0x02, "STMicroelectronics"},
    {0x03, "Hitachi"},
    {0x04, "NXP Semiconductors"},
    {0x05, "Infineon Technologies"},
    {0x06, "Cylink"},
    {0x07, "Texas Instruments"},
    {0x08, "Fujitsu"},
    {0x09, "Matsushita Electronics"},
    {0x0A, "NEC"},
    {0x0B, "Oki Electric"},
    {0x0C, "Toshiba"},
    {0x0D, "Mitsubishi Electric"},
    {0x0E, "Samsung Electronics"},
    {0x0F, "Hynix"},
    {0x10, "LG Semiconductors"},
    {0x16, "EM Microelectronic-Marin"},
};

constexpr std::uint8_t kGs1Class = 0xE2;
// XTID header: the low three bits give the serial number's length.
constexpr std::uint16_t kXtidSerialMask = 0x0007;

}  // namespace

std::string_view MaskDesignerName(std::uint16_t id) {
    const auto it = std::find_if(std::begin(kDesigners), std::end(kDesigners),
                                 [&](const Designer& d) { return d.id == id; });
    return it == std::end(kDesigners) ? std::string_view{} : it->name;
}

std::string_view ManufacturerName(std::uint8_t code) {
    const auto it = std::find_if(std::begin(kManufacturers), std::end(kManufacturers),
                                 [&](const Manufacturer& m) { return m.code == code; });
    return it == std::end(kManufacturers) ? std::string_view{} : it->name;
}

std::optional<Tid> DecodeTid(ByteView tid, std::string* problem) {
    // GS1's class needs both words; the others name their manufacturer in the second byte.
    if (tid.size() < (!tid.empty() && tid[0] != kGs1Class ? 2U : 4U)) {
        if (problem != nullptr)
            *problem = "a TID starts with two words, this one has " + std::to_string(tid.size()) +
                       " bytes";
        return std::nullopt;
    }
    Tid t;
    t.allocation_class = tid[0];
    for (const ClassName& c : kClasses) {
        if (c.id == t.allocation_class) t.class_name = c.name;
    }
    if (t.class_name.empty()) t.class_name = "unassigned";
    if (t.allocation_class != kGs1Class) {
        // ISO/IEC 7816-6 style: manufacturer code, then the chip's serial number.
        t.manufacturer = tid[1];
        t.serial.assign(tid.begin() + 2, tid.end());
        return t;
    }
    // Bits 8..31: XTID, security, file, the 9-bit mask designer, the 12-bit model number.
    const std::uint32_t word =
        static_cast<std::uint32_t>(tid[1]) << 16 | static_cast<std::uint32_t>(tid[2]) << 8 | tid[3];
    t.extended = (word & 0x800000U) != 0;
    t.security = (word & 0x400000U) != 0;
    t.file = (word & 0x200000U) != 0;
    t.mask_designer = static_cast<std::uint16_t>(word >> 12 & 0x1FF);
    t.model = static_cast<std::uint16_t>(word & 0xFFF);
    t.mask_designer_name = MaskDesignerName(t.mask_designer);
    if (t.extended && tid.size() >= 6) {
        const auto header = static_cast<std::uint16_t>(tid[4] << 8 | tid[5]);
        t.xtid_header = header;
        const unsigned code = header & kXtidSerialMask;
        if (code != 0) {
            // 48 bits for code 1, 16 more for each step.
            const std::size_t bytes = (48U + 16U * (code - 1U)) / 8U;
            if (tid.size() >= 6 + bytes) {
                t.serial.assign(tid.begin() + 6, tid.begin() + 6 + static_cast<long>(bytes));
            }
        }
    }
    return t;
}

}  // namespace karvello::epc
