// Decoded views of identifiers, where the standards define their fields: the PC word of an EPC
// Gen2 tag, the start of its TID, the IC manufacturer in an ISO 15693 UID. The hex stays beside
// them; these only explain it.
#pragma once

#include <string>

#include "hex.h"
#include "output.h"

namespace karvello::cli {

// PC word (2 bytes): EPC length in words (bits 15..11), UMI (10), XI (9), NSI (8..0: the toggle
// bit 8, then an AFI when it is set, else attribute bits).
struct PcBits {
    int epc_words = 0;
    bool umi = false;
    bool xi = false;
    bool toggle = false;
    int nsi = 0;  // bits 8..0
};
PcBits DecodePc(const ByteString& pc);
std::string PcText(const PcBits& pc);  // "96-bit EPC, UMI 0, XI 0, NSI 0x000"
Json PcJson(const PcBits& pc);

// The TID's class and, for the EPCglobal class (E2), the mask designer and model numbers;
// "" when the bytes are too few to say.
std::string TidText(const ByteString& tid);
Json TidJson(const ByteString& tid);  // null when TidText is ""

// An ISO 15693 UID (8 bytes, E0 first): its IC manufacturer, "0x04 NXP Semiconductors".
std::string UidText(const ByteString& uid);  // "" when it is not such a UID
Json UidJson(const ByteString& uid);         // null when UidText is ""

}  // namespace karvello::cli
