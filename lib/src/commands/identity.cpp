// Identity, output power, frequency plan and RLM information of the module.
#include "Karvello_API2.h"
#include "commands/call.h"

using namespace karvello;

extern "C" {

// This sends no parameters. The module's answer, its data field, is copied whole into payload with
// its size in *length.
KARVELLO_API int UhfOnlineRequest(int fd, const unsigned char* address, unsigned char* payload,
                                  int* length, unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfOnlineRequest>(fd, address, flag, {status, payload, length});
}

// The current power setting comes back as the reply's data field in payload and *length.
KARVELLO_API int UhfGetPower(int fd, const unsigned char* address, unsigned char* payload,
                             int* length, unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfGetPower>(fd, address, flag, {status, payload, length});
}

// power goes to the module as one byte, unchanged. Only the status byte is returned.
KARVELLO_API int UhfSetPower(int fd, const unsigned char* address, unsigned char power,
                             unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfSetPower>(fd, address, flag, {status}, power);
}

// This reads the frequency plan with no parameters and copies the reply's data field into payload
// and *length.
KARVELLO_API int UhfGetFrequency(int fd, const unsigned char* address, unsigned char* payload,
                                 int* length, unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfGetFrequency>(fd, address, flag, {status, payload, length});
}

// The request bytes follow the argument order: freMode, freBase, two bytes read from freStr, then
// freDec, freCh, freSpc and freHop. That makes eight parameter bytes, and freStr must point at two
// readable bytes.
KARVELLO_API int UhfSetFrequency(int fd, const unsigned char* address, unsigned char freMode,
                                 unsigned char freBase, const unsigned char* freStr,
                                 unsigned char freDec, unsigned char freCh, unsigned char freSpc,
                                 unsigned char freHop, unsigned char* status,
                                 unsigned char flag) noexcept {
    return Call<Fn::UhfSetFrequency>(fd, address, flag, {status}, freMode, freBase,
                                     Bytes(freStr, 2), freDec, freCh, freSpc, freHop);
}

// The RLM information is returned as the reply's data field in payload and *length.
KARVELLO_API int UhfGetRlmInfo(int fd, const unsigned char* address, unsigned char* payload,
                               int* length, unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfGetRlmInfo>(fd, address, flag, {status, payload, length});
}

}  // extern "C"
