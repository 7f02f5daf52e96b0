// The secure-parameter block and the user-special read of the UHF front end. Every parameter
// byte goes to the module unchanged; their meaning is the module's.
#include "Karvello_API2.h"
#include "commands/call.h"

using namespace karvello;

extern "C" {

// para is sent as paraLen bytes exactly as given, with no length of the library's own. The
// module's reply data is copied into payload and *length.
KARVELLO_API int UhfWriteSecureParameterOnce(int fd, const unsigned char* address,
                                             const unsigned char* para, int paraLen,
                                             unsigned char* payload, int* length,
                                             unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfWriteSecureParameterOnce>(fd, address, flag, {status, payload, length},
                                                 Bytes(para, paraLen));
}

// This starts the loop with the same paraLen bytes from para. Only the status of starting it is
// returned.
KARVELLO_API int UhfStartWriteSecureParameterLoop(int fd, const unsigned char* address,
                                                  const unsigned char* para, int paraLen,
                                                  unsigned char* status,
                                                  unsigned char flag) noexcept {
    return Call<Fn::UhfStartWriteSecureParameterLoop>(fd, address, flag, {status},
                                                      Bytes(para, paraLen));
}

// user and indicate go to the module as one byte each, in that order. The reply's data field is
// copied into payload and *length.
KARVELLO_API int UhfReadUserSpecialOnce(int fd, const unsigned char* address, unsigned char user,
                                        unsigned char indicate, unsigned char* payload, int* length,
                                        unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfReadUserSpecialOnce>(fd, address, flag, {status, payload, length}, user,
                                            indicate);
}

// This is the loop form of the user-special read, with the same two parameter bytes, and it
// reports only status.
KARVELLO_API int UhfStartReadUserSpecialLoop(int fd, const unsigned char* address,
                                             unsigned char user, unsigned char indicate,
                                             unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfStartReadUserSpecialLoop>(fd, address, flag, {status}, user, indicate);
}

}  // extern "C"
