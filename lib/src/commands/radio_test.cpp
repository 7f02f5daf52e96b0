// The module's radio tests: single-command test (once or as a loop), user-defined test, Gb test
// (once or as a loop), frequency-point test and hopping test. Parameters and results are the
// module's; the library passes them through.
#include "Karvello_API2.h"
#include "commands/call.h"

using namespace karvello;

extern "C" {

// cmd is sent as cmdLen opaque bytes, the request's only parameter. The module's reply data is
// copied into payload and *length.
KARVELLO_API int UhfSingleCmdTestOnce(int fd, const unsigned char* address,
                                      const unsigned char* cmd, int cmdLen, unsigned char* payload,
                                      int* length, unsigned char* status,
                                      unsigned char flag) noexcept {
    return Call<Fn::UhfSingleCmdTestOnce>(fd, address, flag, {status, payload, length},
                                          Bytes(cmd, cmdLen));
}

// This starts the single-command test loop with the same cmdLen bytes from cmd and returns only
// status.
KARVELLO_API int UhfStartSingleCmdTestLoop(int fd, const unsigned char* address,
                                           const unsigned char* cmd, int cmdLen,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfStartSingleCmdTestLoop>(fd, address, flag, {status}, Bytes(cmd, cmdLen));
}

// This sends no parameters. The module's test result comes back as the reply's data field.
KARVELLO_API int UhfUserDefineTest(int fd, const unsigned char* address, unsigned char* payload,
                                   int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Call<Fn::UhfUserDefineTest>(fd, address, flag, {status, payload, length});
}

// gbMode is the one parameter byte. The result is copied into payload and *length.
KARVELLO_API int UhfGbTestOnce(int fd, const unsigned char* address, unsigned char gbMode,
                               unsigned char* payload, int* length, unsigned char* status,
                               unsigned char flag) noexcept {
    return Call<Fn::UhfGbTestOnce>(fd, address, flag, {status, payload, length}, gbMode);
}

// This is the loop form of the Gb test with the same gbMode byte. It reports only status.
KARVELLO_API int UhfStartGbTestLoop(int fd, const unsigned char* address, unsigned char gbMode,
                                    unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfStartGbTestLoop>(fd, address, flag, {status}, gbMode);
}

// The request holds five parameter bytes: dotMode, then two bytes from dotValA and two from
// dotValB. Both pointers must cover two readable bytes, and only status comes back.
KARVELLO_API int UhfFrequencyDotTest(int fd, const unsigned char* address, unsigned char dotMode,
                                     const unsigned char* dotValA, const unsigned char* dotValB,
                                     unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfFrequencyDotTest>(fd, address, flag, {status}, dotMode, Bytes(dotValA, 2),
                                         Bytes(dotValB, 2));
}

// The hopping test sends no parameters and reports only the module's status byte.
KARVELLO_API int UhfHopTest(int fd, const unsigned char* address, unsigned char* status,
                            unsigned char flag) noexcept {
    return Call<Fn::UhfHopTest>(fd, address, flag, {status});
}

}  // extern "C"
