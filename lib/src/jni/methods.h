// The native methods of ModuleControl, one row each: the method's name (which is the name of the
// C function it calls) and the kinds of its Java parameters in order (see adapter.h). The kinds
// carry the minimum size of every array, taken from what the C function reads or writes:
// address 2 bytes, status 1, length 1 element, frequency start 2, register address and length
// 2 each, RN32, rn and file size 4, packet index 2, key and initial vector 16, ptr and cnt 2
// each, password 4, HF block data 4, uid 8; variable inputs as long as the length argument
// that goes with them (uii/uiiLen, sign/signLen, token1/token1Len, key/keyLen, para/paraLen,
// package/packLen, data/dataLen), register values lenReg[1] bytes, UHF write data 2 x the
// word count in cnt, and the select mask (len + 7) / 8 bytes.
//
// KARVELLO_JNI_SHARED_METHODS: the 77 methods that com.kelpra.ModuleControl and
// com.sample.ModuleControl both have, besides UhfOpenPort, which each library writes itself.
// KARVELLO_JNI_API_ONLY_METHODS: the 64 that only com.kelpra.ModuleControl has (amplifier,
// super read and write, and the HF front end).
#pragma once

#include <cstring>

#include "Karvello_API2.h"
#include "adapter.h"

namespace karvello::jni {

// Register values: as many bytes as the second byte of lenReg, the argument before them.
using RegisterValues = SizedByElement<-1, 1>;

namespace bridge {

// UhfAddSelect takes the select rule as scalars and a mask array, and passes it to the C
// function as one SELECT record that lives for the call. Only the (len + 7) / 8 mask bytes the
// request sends are copied (len read unsigned: at most 32 bytes); the rest of the record's
// mask is zero.
inline int UhfAddSelect(int fd, const unsigned char* address, unsigned char bank,
                        unsigned char target_res, unsigned char action, int ptr, unsigned char len,
                        const unsigned char* mask, unsigned char truncat_match,
                        unsigned char flagAB, unsigned char selType, unsigned char* status,
                        unsigned char flag) noexcept {
    // Value-initialising with {} zeroes every field of the record, so the mask bytes past the
    // copied ones, and any SELECT member not assigned below, are zero when the C function reads
    // it. The parameters here line up one for one with the UhfAddSelect row further down: fd,
    // address, bank, target_res, action, ptr, len, mask, truncat_match, flagAB, selType, status,
    // flag. That row's kinds therefore describe exactly what arrives in this function, and the two
    // must change together.
    SELECT select{};
    // len is an unsigned char, so the copy below can ask for up to (255 + 7) / 8 = 32 bytes. The
    // memcpy has no bound of its own at run time, so this check stops the build if SELECT's mask
    // field is ever smaller than that. A change to the SELECT layout in Karvello_API2.h then fails
    // here at compile time instead of writing past the end of the record.
    static_assert(sizeof(select.mask) >= (255 + 7) / 8, "room for the longest mask");
    select.bank = bank;
    select.target_res = target_res;
    select.action = action;
    select.ptr = ptr;
    // len is stored as received, a count of mask bits. The byte count on the next line is derived
    // from this same value, which keeps the bits the record claims and the bytes actually copied
    // in step.
    select.len = len;
    // Worked example: len 12 gives (12 + 7) / 8 = 19 / 8 = 2 bytes, len 16 gives 23 / 8 = 2, len
    // 17 gives 24 / 8 = 3, and len 0 copies nothing. The u suffixes keep the sum unsigned. The
    // bytes are read from mask, whose row kind Mask<-1> ties its minimum size to len, the argument
    // just before it, so the Java array must hold at least this many bytes.
    std::memcpy(select.mask, mask, (len + 7u) / 8u);
    select.truncat_match = truncat_match;
    select.flagAB = flagAB;
    // The leading :: is required. Inside namespace bridge, an unqualified UhfAddSelect finds this
    // thirteen-parameter function first and hides the global C one, so the six-argument call would
    // not compile. The C function's return value is handed back unchanged. What it writes through
    // status is the status byte the Status kind passes in.
    return ::UhfAddSelect(fd, address, select, selType, status, flag);
}

}  // namespace bridge
}  // namespace karvello::jni

// clang-format off
#define KARVELLO_JNI_LOOP_RESULT Int, Payload, Length, Status, Byte
// Argument lists pasted into rows in place of spelling out the kinds. ANSWER is a request with a
// reply: fd, device address, a buffer the reply lands in with its length (Payload, Length), then
// status and a final byte. LOOP_RESULT, on the line above, is the same list without Address. Every
// GetResultFrom...Loop row uses it except Hf15693GetResultFromStayQuietLoop, which spells out its
// own shorter list. Any row whose arguments differ even slightly lists its kinds in full rather
// than reusing one of these.
#define KARVELLO_JNI_ANSWER Int, Address, Payload, Length, Status, Byte
// PLAIN carries no data either way: fd, address, status and the final byte. Rows such as
// UhfSaveRegister, UhfStopOperation, UhfStartKillLoopWithoutEpc and the 14443A loop starters use
// it.
#define KARVELLO_JNI_PLAIN Int, Address, Status, Byte
// ONE_BYTE adds a single Byte argument between address and status. Rows such as UhfSetPower,
// UhfAntSet, UhfStartInventoryLoop and UhfKeySave use it.
#define KARVELLO_JNI_ONE_BYTE Int, Address, Byte, Status, Byte

// Each includer defines its own X(name, kinds...) and expands this list with it, so a row is the
// one place a method's Java parameters are written. The kinds must follow the C function's
// parameters in order. The offset in Sized, Words, Mask and SizedByByte counts from the array to
// the argument holding its size: -1 is the one before, +1 the one after, as in Sized<+1>, Int for
// uii and uiiLen. In UhfUpdateSendPack, Sized<-2> is sized by the Int two places back. Words<-1>
// follows the In<2> cnt, so a count of 4 words needs 8 bytes.
#define KARVELLO_JNI_SHARED_METHODS(X)                                                           \
    /* Port and link (UhfOpenPort is each library's own) */                                      \
    X(UhfClosePort, Int)                                                                         \
    X(UhfClearBuffer, Int, Byte)                                                                 \
    /* Secure channel */                                                                         \
    X(UhfInitSafeKey, In<16>, In<16>)                                                            \
    X(UhfEncrypt, In<16>, In<16>, Out<16>)                                                       \
    X(UhfDecrypt, In<16>, In<16>, Out<16>)                                                       \
    /* Identity, power and frequency */                                                          \
    X(UhfOnlineRequest, KARVELLO_JNI_ANSWER)                                                     \
    X(UhfGetPower, KARVELLO_JNI_ANSWER)                                                          \
    X(UhfSetPower, KARVELLO_JNI_ONE_BYTE)                                                        \
    X(UhfGetFrequency, KARVELLO_JNI_ANSWER)                                                      \
    X(UhfSetFrequency, Int, Address, Byte, Byte, In<2>, Byte, Byte, Byte, Byte, Status, Byte)    \
    X(UhfGetRlmInfo, KARVELLO_JNI_ANSWER)                                                        \
    /* Registers, antenna and reader state */                                                    \
    X(UhfGetRegister, Int, Address, In<2>, In<2>, Payload, Length, Status, Byte)                 \
    X(UhfSetRegister, Int, Address, In<2>, In<2>, RegisterValues, Status, Byte)                  \
    X(UhfSaveRegister, KARVELLO_JNI_PLAIN)                                                       \
    X(UhfResetRegister, KARVELLO_JNI_PLAIN)                                                      \
    X(UhfEnterSleepMode, KARVELLO_JNI_PLAIN)                                                     \
    X(UhfStopOperation, KARVELLO_JNI_PLAIN)                                                      \
    X(UhfRequstFactoryReset, KARVELLO_JNI_ANSWER)                                                \
    X(UhfFactoryReset, Int, Address, In<4>, Status, Byte)                                        \
    X(UhfAntCheck, KARVELLO_JNI_ANSWER)                                                          \
    X(UhfAntSet, KARVELLO_JNI_ONE_BYTE)                                                          \
    /* Firmware update */                                                                        \
    X(UhfUpdateRequest, KARVELLO_JNI_ANSWER)                                                     \
    X(UhfUpdateCheck, Int, Address, In<4>, Status, Byte)                                         \
    X(UhfUpdateSendSize, Int, Address, In<4>, Status, Byte)                                      \
    X(UhfUpdateSendPack, Int, Address, In<2>, Int, Byte, Sized<-2>, Status, Byte)                \
    X(UhfUpdateFinish, KARVELLO_JNI_PLAIN)                                                       \
    /* Random, certificates, authentication and keys */                                          \
    X(UhfGetRandom, Int, Address, Byte, Payload, Length, Status, Byte)                           \
    X(UhfCertificateApply, KARVELLO_JNI_ANSWER)                                                  \
    X(UhfCertificateDownload, Int, Address, Sized<+1>, Int, Status, Byte)                        \
    X(UhfAuthenticateRequest, Int, Address, Byte, Payload, Length, Status, Byte)                 \
    X(UhfAuthenticateToken1, Int, Address, Sized<+1>, Int, Payload, Length, Status, Byte)        \
    X(UhfAuthenticateFinish, KARVELLO_JNI_ONE_BYTE)                                              \
    X(UhfIdentifyRequest, Int, Address, Byte, Payload, Length, Status, Byte)                     \
    X(UhfIdentifyToken1, Int, Address, Byte, Sized<+1>, Int, Payload, Length, Status, Byte)      \
    X(UhfIdentifyFinish, KARVELLO_JNI_ONE_BYTE)                                                  \
    X(UhfKeyDownload, Int, Address, Byte, Sized<+1>, Int, Status, Byte)                          \
    X(UhfKeySave, KARVELLO_JNI_ONE_BYTE)                                                         \
    /* Select and inventory */                                                                   \
    X(UhfAddSelect, Int, Address, Byte, Byte, Byte, Int, Byte, Mask<-1>, Byte, Byte, Byte,       \
      Status, Byte)                                                                              \
    X(UhfDeleteSelect, KARVELLO_JNI_ONE_BYTE)                                                    \
    X(UhfInventorySingleTagOnce, KARVELLO_JNI_ANSWER)                                            \
    X(UhfStartInventoryLoop, KARVELLO_JNI_ONE_BYTE)                                              \
    X(UhfGetResultFromInventoryLoop, KARVELLO_JNI_LOOP_RESULT)                                   \
    /* Multi-tag bank reads */                                                                   \
    X(UhfStartReadMultiTagsOneBankLoop, Int, Address, Byte, In<2>, In<2>, Status, Byte)          \
    X(UhfGetResultFromOneBankReadLoop, KARVELLO_JNI_LOOP_RESULT)                                 \
    X(UhfStartReadMultiTagsTwoBankLoop, Int, Address, Byte, In<2>, In<2>, Byte, In<2>, In<2>,    \
      Status, Byte)                                                                              \
    X(UhfGetResultFromTwoBankReadLoop, KARVELLO_JNI_LOOP_RESULT)                                 \
    /* Tag memory read, write and erase */                                                       \
    X(UhfReadOnceWithEpc, Int, Address, Byte, In<2>, In<2>, Sized<+1>, Int, Payload, Length,     \
      Status, Byte)                                                                              \
    X(UhfStartReadLoopWithEpc, Int, Address, Byte, In<2>, In<2>, Sized<+1>, Int, Status, Byte)   \
    X(UhfGetResultFromReadLoop, KARVELLO_JNI_LOOP_RESULT)                                        \
    X(UhfReadOnceWithoutEpc, Int, Address, Byte, In<2>, In<2>, Payload, Length, Status, Byte)    \
    X(UhfStartReadLoopWithoutEpc, Int, Address, Byte, In<2>, In<2>, Status, Byte)                \
    X(UhfWriteOnceWithEpc, Int, Address, Byte, In<2>, In<2>, Words<-1>, Sized<+1>, Int, Payload, \
      Length, Status, Byte)                                                                      \
    X(UhfStartWriteLoopWithEpc, Int, Address, Byte, In<2>, In<2>, Words<-1>, Sized<+1>, Int,     \
      Status, Byte)                                                                              \
    X(UhfGetResultFromWriteLoop, KARVELLO_JNI_LOOP_RESULT)                                       \
    X(UhfWriteOnceWithoutEpc, Int, Address, Byte, In<2>, In<2>, Words<-1>, Payload, Length,      \
      Status, Byte)                                                                              \
    X(UhfStartWriteLoopWithoutEpc, Int, Address, Byte, In<2>, In<2>, Words<-1>, Status, Byte)    \
    X(UhfEraseOnceWithEpc, Int, Address, Byte, In<2>, In<2>, Sized<+1>, Int, Payload, Length,    \
      Status, Byte)                                                                              \
    X(UhfStartEraseLoopWithEpc, Int, Address, Byte, In<2>, In<2>, Sized<+1>, Int, Status, Byte)  \
    X(UhfGetResultFromEraseLoop, KARVELLO_JNI_LOOP_RESULT)                                       \
    X(UhfEraseOnceWithoutEpc, Int, Address, Byte, In<2>, In<2>, Payload, Length, Status, Byte)   \
    X(UhfStartEraseLoopWithoutEpc, Int, Address, Byte, In<2>, In<2>, Status, Byte)               \
    /* Lock and kill */                                                                          \
    X(UhfLockOnceWithEpc, Int, Address, Byte, Byte, Sized<+1>, Int, Payload, Length, Status,     \
      Byte)                                                                                      \
    X(UhfStartLockLoopWithEpc, Int, Address, Byte, Byte, Sized<+1>, Int, Payload, Length,        \
      Status, Byte)                                                                              \
    X(UhfGetResultFromLockLoop, KARVELLO_JNI_LOOP_RESULT)                                        \
    X(UhfLockOnceWithoutEpc, Int, Address, Byte, Byte, Payload, Length, Status, Byte)            \
    X(UhfStartLockLoopWithoutEpc, Int, Address, Byte, Byte, Status, Byte)                        \
    X(UhfKillOnceWithEpc, Int, Address, Sized<+1>, Int, Payload, Length, Status, Byte)           \
    X(UhfStartKillLoopWithEpc, Int, Address, Sized<+1>, Int, Status, Byte)                       \
    X(UhfGetResultFromKillLoop, KARVELLO_JNI_LOOP_RESULT)                                        \
    X(UhfKillOnceWithoutEpc, KARVELLO_JNI_ANSWER)                                                \
    X(UhfStartKillLoopWithoutEpc, KARVELLO_JNI_PLAIN)                                            \
    /* Secure parameter and user-special read */                                                 \
    X(UhfWriteSecureParameterOnce, Int, Address, Sized<+1>, Int, Payload, Length, Status, Byte)  \
    X(UhfStartWriteSecureParameterLoop, Int, Address, Sized<+1>, Int, Status, Byte)              \
    X(UhfGetResultFromWriteSecureLoop, KARVELLO_JNI_LOOP_RESULT)                                 \
    X(UhfReadUserSpecialOnce, Int, Address, Byte, Byte, Payload, Length, Status, Byte)           \
    X(UhfStartReadUserSpecialLoop, Int, Address, Byte, Byte, Status, Byte)                       \
    X(UhfGetResultFromReadUserSpecialLoop, KARVELLO_JNI_LOOP_RESULT)

// These rows follow the same rules as the shared list but exist only for com.kelpra.ModuleControl.
// A row moved between the two lists changes which Java class must declare that native method.
// Shapes worth noting: Hf15693GetResultFromStayQuietLoop takes just fd, status and a byte.
// Hf14443ATrans rows size their data with SizedByByte<-1>, from the byte argument just before it.
// In<8> is a uid, and In<4> a password or HF block, as the heading lists. The Sart spelling in the
// 15693 names must stay, since each name is also the C function called.
#define KARVELLO_JNI_API_ONLY_METHODS(X)                                                         \
    X(UhfAmplifier, KARVELLO_JNI_ONE_BYTE)                                                       \
    /* Super read and super write */                                                             \
    X(UhfSuperWriteOnce, Int, Address, In<2>, In<2>, Words<-1>, Payload, Length, Status, Byte)   \
    X(UhfStartSuperWriteLoop, Int, Address, In<2>, In<2>, Words<-1>, Status, Byte)               \
    X(UhfGetResultFromSuperWriteLoop, KARVELLO_JNI_LOOP_RESULT)                                  \
    X(UhfSuperReadOnce, Int, Address, In<2>, In<2>, Payload, Length, Status, Byte)               \
    X(UhfStartSuperReadLoop, Int, Address, In<2>, In<2>, Status, Byte)                           \
    X(UhfGetResultFromSuperReadLoop, KARVELLO_JNI_LOOP_RESULT)                                   \
    /* HF inventory and ISO 14443A basic operations */                                          \
    X(UhfHfInventorySingleTagOnce, KARVELLO_JNI_ANSWER)                                          \
    X(UhfHfStartInventoryLoop, KARVELLO_JNI_ONE_BYTE)                                            \
    X(UhfHfGetResultFromInventoryLoop, KARVELLO_JNI_LOOP_RESULT)                                 \
    X(Hf14443AInventorySingleTagOnce, KARVELLO_JNI_ANSWER)                                       \
    X(Hf14443AStartInventoryLoop, KARVELLO_JNI_PLAIN)                                            \
    X(Hf14443AGetResultFromInventoryLoop, KARVELLO_JNI_LOOP_RESULT)                              \
    X(Hf14443AFindTagOnce, KARVELLO_JNI_ANSWER)                                                  \
    X(Hf14443AStartFindTagLoop, KARVELLO_JNI_PLAIN)                                              \
    X(Hf14443AGetResultFromFindTagLoop, KARVELLO_JNI_LOOP_RESULT)                                \
    X(Hf14443AReadOneBlockOnce, Int, Address, In<4>, Byte, Payload, Length, Status, Byte)        \
    X(Hf14443AStartReadOneBlockLoop, Int, Address, In<4>, Byte, Status, Byte)                    \
    X(Hf14443AGetResultFromReadOneBlockLoop, KARVELLO_JNI_LOOP_RESULT)                           \
    X(Hf14443AReadMultiBlockOnce, Int, Address, In<4>, Byte, Byte, Payload, Length, Status,      \
      Byte)                                                                                      \
    X(Hf14443AStartReadMultiBlockLoop, Int, Address, In<4>, Byte, Byte, Status, Byte)            \
    X(Hf14443AGetResultFromReadMultiBlockLoop, KARVELLO_JNI_LOOP_RESULT)                         \
    X(Hf14443AWriteOnce, Int, Address, In<4>, Byte, In<4>, Payload, Length, Status, Byte)        \
    X(Hf14443AStartWriteLoop, Int, Address, In<4>, Byte, In<4>, Status, Byte)                    \
    X(Hf14443AGetResultFromWriteLoop, KARVELLO_JNI_LOOP_RESULT)                                  \
    /* ISO 14443A counter, privacy, login and transparent exchange */                            \
    X(Hf14443AReadCounterOnce, Int, Address, In<4>, Payload, Length, Status, Byte)               \
    X(Hf14443AStartReadCounterLoop, Int, Address, In<4>, Status, Byte)                           \
    X(Hf14443AGetResultFromReadCounterLoop, KARVELLO_JNI_LOOP_RESULT)                            \
    X(Hf14443AEnablePrivacyOnce, Int, Address, In<4>, Payload, Length, Status, Byte)             \
    X(Hf14443AStartEnablePrivacyLoop, Int, Address, In<4>, Status, Byte)                         \
    X(Hf14443AGetResultFromEnablePrivacyLoop, KARVELLO_JNI_LOOP_RESULT)                          \
    X(Hf14443ALoginOnce, Int, Address, In<4>, Payload, Length, Status, Byte)                     \
    X(Hf14443AStartLoginLoop, Int, Address, In<4>, Status, Byte)                                 \
    X(Hf14443AGetResultFromLoginLoop, KARVELLO_JNI_LOOP_RESULT)                                  \
    X(Hf14443ATransOnce, Int, Address, Byte, Byte, SizedByByte<-1>, Payload, Length, Status,     \
      Byte)                                                                                      \
    X(Hf14443AStartTransLoop, Int, Address, Byte, Byte, SizedByByte<-1>, Status, Byte)           \
    X(Hf14443AGetResultFromTransLoop, KARVELLO_JNI_LOOP_RESULT)                                  \
    X(Hf14443AAmplifier, KARVELLO_JNI_ONE_BYTE)                                                  \
    /* ISO 15693 operations */                                                                   \
    X(Hf15693InventorySingleTagOnce, KARVELLO_JNI_ANSWER)                                        \
    X(Hf15693StartInventoryLoop, KARVELLO_JNI_ONE_BYTE)                                          \
    X(Hf15693GetResultFromInventoryLoop, KARVELLO_JNI_LOOP_RESULT)                               \
    X(Hf15693StayQuietOnce, Int, Address, In<8>, Status, Byte)                                   \
    X(Hf15693SartStayQuietLoop, Int, Address, In<8>, Status, Byte)                               \
    X(Hf15693GetResultFromStayQuietLoop, Int, Status, Byte)                                      \
    X(Hf15693ReadOneBlockOnceWithUID, Int, Address, Byte, In<8>, Payload, Length, Status, Byte)  \
    X(Hf15693SartReadOneBlockLoopWithUID, Int, Address, Byte, In<8>, Status, Byte)               \
    X(Hf15693ReadOneBlockOnceWithoutUID, Int, Address, Byte, Payload, Length, Status, Byte)      \
    X(Hf15693SartReadOneBlockLoopWithoutUID, KARVELLO_JNI_ONE_BYTE)                              \
    X(Hf15693GetResultFromReadOneBlockLoop, KARVELLO_JNI_LOOP_RESULT)                            \
    X(Hf15693ReadMultiBlockOnceWithUID, Int, Address, Byte, Byte, In<8>, Payload, Length,        \
      Status, Byte)                                                                              \
    X(Hf15693SartReadMultiBlockLoopWithUID, Int, Address, Byte, Byte, In<8>, Status, Byte)       \
    X(Hf15693ReadMultiBlockOnceWithoutUID, Int, Address, Byte, Byte, Payload, Length, Status,    \
      Byte)                                                                                      \
    X(Hf15693SartReadMultiBlockLoopWithoutUID, Int, Address, Byte, Byte, Status, Byte)           \
    X(Hf15693GetResultFromReadMultiBlockLoop, KARVELLO_JNI_LOOP_RESULT)                          \
    X(Hf15693WriteOneBlockOnceWithUID, Int, Address, Byte, In<4>, In<8>, Payload, Length,        \
      Status, Byte)                                                                              \
    X(Hf15693SartWriteOneBlockLoopWithUID, Int, Address, Byte, In<4>, In<8>, Status, Byte)       \
    X(Hf15693WriteOneBlockOnceWithoutUID, Int, Address, Byte, In<4>, Payload, Length, Status,    \
      Byte)                                                                                      \
    X(Hf15693SartWriteOneBlockLoopWithoutUID, Int, Address, Byte, In<4>, Status, Byte)           \
    X(Hf15693GetResultFromWriteOneBlockLoop, KARVELLO_JNI_LOOP_RESULT)                           \
    X(Hf15693LockOneBlockOnceWithUID, Int, Address, Byte, In<8>, Payload, Length, Status, Byte)  \
    X(Hf15693SartLockOneBlockLoopWithUID, Int, Address, Byte, In<8>, Status, Byte)               \
    X(Hf15693LockOneBlockOnceWithoutUID, Int, Address, Byte, Payload, Length, Status, Byte)      \
    X(Hf15693SartLockOneBlockLoopWithoutUID, KARVELLO_JNI_ONE_BYTE)                              \
    X(Hf15693GetResultFromLockOneBlockLoop, KARVELLO_JNI_LOOP_RESULT)
// clang-format on
