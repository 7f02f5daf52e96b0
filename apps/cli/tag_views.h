// Decoded views of identifiers, where the standards define their fields: the PC word of an EPC
// Gen2 tag, the start of its TID, the IC manufacturer in an ISO 15693 UID. The hex stays beside
// them; these only explain it.
#pragma once

#include <string>

#include "hex.h"
#include "karvello/epc.h"
#include "output.h"

namespace karvello::cli {

// The PC word's fields (epc::DecodePc) for a person and for JSON.
std::string PcText(const epc::PcWord& pc);  // "96-bit EPC, UMI 0, XI 0, NSI 0x000"
Json PcJson(const epc::PcWord& pc);

// The TID's class (epc::DecodeTid) and, for the EPCglobal class (E2), the mask designer and
// model numbers; "" when there are no bytes.
std::string TidText(const ByteString& tid);
Json TidJson(const ByteString& tid);  // null when TidText is ""

// An ISO 15693 UID (8 bytes, E0 first): its IC manufacturer, "0x04 NXP Semiconductors".
std::string UidText(const ByteString& uid);  // "" when it is not such a UID
Json UidJson(const ByteString& uid);         // null when UidText is ""

}  // namespace karvello::cli
