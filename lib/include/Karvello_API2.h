/*
 * Karvello_API2.h - host-side driver for the Karvello serial RFID reader module.
 *
 * Valid as C and as C++. Every function below is exported from libKarvelloAPI2.so under its
 * plain name and never throws.
 *
 * Conventions shared by every command function
 * --------------------------------------------
 *  - Arguments: fd, address, <the command's own parameters>, payload, length, status, flag.
 *  - fd is a descriptor from UhfOpenPort. address points to the 2 reader-address bytes and is
 *    read only when FLAG_ADDRESS is set.
 *  - flag: FLAG_SECURE (0x80) sends the request and takes the reply through the SM4 keystreams
 *    (load them first with UhfInitSafeKey); FLAG_ADDRESS (0x40) puts the reader address into
 *    the request and reads the reply with the same layout. Bits 5..0 have no effect.
 *  - status receives 0xFF before anything is sent, then the reply's status byte once a valid
 *    reply echoing the command code has been taken. 0xFF after the call means no valid reply
 *    was taken (nothing written, nothing received in time, a corrupt trailer, another command
 *    code, or a request refused because it would not fit a frame).
 *  - payload/length: "whole data field" copies the reply's data field (at most 1017 bytes,
 *    1015 with FLAG_ADDRESS: size payload for that) and stores its byte count in *length, also
 *    when the status byte is not a success status. "First data byte" stores the byte after the
 *    status byte in payload[0] and 1 in *length.
 *  - Result: 1 when the status byte is the function's success status (0, or 1 for loop starts,
 *    unless noted), else 0.
 *  - Requests whose frame would exceed 1024 bytes, with a negative length argument, or with
 *    FLAG_ADDRESS and a null address, are refused before anything is written: result 0,
 *    status 0xFF.
 *  - Why a call failed: KarvelloLastError() (below), like errno but never left stale.
 *
 * Loops: a Start...Loop function asks the module to repeat an operation; collect one reply per
 * call with the matching GetResultFrom...Loop function (same flag as the start) and end the loop
 * with UhfStopOperation.
 *
 * Thread safety: one caller per port at a time (a plain send flushes the port's input, so a
 * concurrent caller loses its reply). The secure channel's keystreams are process-wide: all
 * secure traffic of the process must be serialised.
 *
 * Waiting costs no CPU: the receivers sleep in poll() until bytes arrive or the time limit
 * (on the monotonic clock) passes.
 */
#ifndef KARVELLO_API2_H
#define KARVELLO_API2_H

#include <stdint.h>

/* Version of this header and of the library built with it. The major version is the ABI
 * version: it is the library's SONAME number (libKarvelloAPI2.so.MAJOR). */
#define KARVELLO_VERSION_MAJOR 0
#define KARVELLO_VERSION_MINOR 1
#define KARVELLO_VERSION_PATCH 0
#define KARVELLO_VERSION_STRING "0.1.0"

#if defined(_WIN32)
#define KARVELLO_API
#else
#define KARVELLO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KARVELLO_NOEXCEPT noexcept
extern "C" {
#else
#define KARVELLO_NOEXCEPT
#endif

#define FRAME_HEAD 0x55
#define FRAME_BUFFER_SIZE 1025
#define FLAG_SECURE 0x80
#define FLAG_ADDRESS 0x40

/* ------------------------------------------------------------------------------------------ */
/* Failure reasons                                                                            */
/* ------------------------------------------------------------------------------------------ */
/* Why a call failed, like errno but set by every call: every function of this header except
 * the three below leaves a reason for the calling thread, KARVELLO_OK when the call succeeded.
 * Results and status cells are the same as without it: the reason tells one failure from
 * another.
 *  - Command and GetResultFrom functions: KARVELLO_E_ARGUMENT when the request is refused,
 *    KARVELLO_E_WRITE when it could not be written, the receiver's reason when no valid frame
 *    was taken, KARVELLO_E_WRONG_CODE on an echo mismatch, KARVELLO_E_STATUS when the status
 *    byte is not a success status, else KARVELLO_OK.
 *  - ReceiveCommand and ReceiveCommandSafe: SILENT, GARBLED, BAD_CRC or HANGUP (when several
 *    happen within one wait, the last one seen), ARGUMENT for a descriptor that is not open.
 *  - UhfOpenPort and UhfClosePort may return 1 with a reason (see them); the plain
 *    UhfStopOperation reports KARVELLO_OK whenever it returns 1.
 *  - Functions that cannot fail (checksums, SM4, key loading) report KARVELLO_OK.
 * Storing and reading the reason allocates nothing and takes no lock, also on a thread's first
 * call with the library loaded by dlopen() (as the JVM loads it). */

/* The last call succeeded. */
#define KARVELLO_OK 0
/* Not one byte arrived within the time limit. */
#define KARVELLO_E_SILENT 1
/* Bytes arrived, but no header passed its checks (noise, wrong speed, a bad CRC-5, a header too
 * short to hold a status), or a frame whose header passed was cut short by the time limit. */
#define KARVELLO_E_GARBLED 2
/* A whole frame arrived and failed its CRC-16. */
#define KARVELLO_E_BAD_CRC 3
/* A valid frame arrived that echoed another command code (a loop frame still on the line, or a
 * late reply to an earlier call). */
#define KARVELLO_E_WRONG_CODE 4
/* The module answered with a status that is not the command's success status (the status cell
 * holds it). */
#define KARVELLO_E_STATUS 5
/* The line hung up (POLLHUP, POLLERR) or reached end of input (a read found nothing after poll()
 * said readable: a regular file, a pipe whose writer has gone); the wait ends at once. */
#define KARVELLO_E_HANGUP 6
/* The request could not be written (errno as the write left it; not set for a short write). */
#define KARVELLO_E_WRITE 7
/* Refused before anything was written: a frame that would not fit, a negative length,
 * FLAG_ADDRESS with a null address, a speed code above 3, a descriptor that is not open. */
#define KARVELLO_E_ARGUMENT 8
/* The port could not be opened or configured (errno as the failing call left it). */
#define KARVELLO_E_OPEN 9

/* The calling thread's reason for its last call of this header: 0 after a success. */
KARVELLO_API int KarvelloLastError(void) KARVELLO_NOEXCEPT;
/* One line of English for a reason, e.g. "no reply: not one byte arrived within the time
 * limit"; an unknown code has a line too. Never NULL; the text is static. */
KARVELLO_API const char* KarvelloErrorText(int code) KARVELLO_NOEXCEPT;
/* One lower-case word for a reason, for programs, logs and JSON: "ok", "silent", "garbled",
 * "bad_crc", "wrong_code", "status", "hangup", "write", "argument", "open"; "unknown" for any
 * other code. Never NULL; the word is static. */
KARVELLO_API const char* KarvelloErrorName(int code) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Port and link                                                                              */
/* ------------------------------------------------------------------------------------------ */

/* Opens path read-write, non-blocking, without controlling terminal, and configures it raw 8N1.
 * The low 6 bits of flag are the speed code: 0 = 9600, 1 = 19200, 2 = 57600, 3 = 115200 bit/s.
 * Returns 1 with the descriptor in *fd. On a failed open returns 0 with *fd = -1, reason
 * KARVELLO_E_OPEN and errno as open() set it (EACCES is the usual failure on a device: check
 * the node's owner and mode). A speed code above 3 closes the descriptor again and returns 0
 * with *fd = -1, reason KARVELLO_E_ARGUMENT. When the line settings cannot be read or applied
 * (the path is not a terminal) it still returns 1, with reason KARVELLO_E_OPEN and errno as the
 * failing call left it: the descriptor reads and writes, unconfigured. */
KARVELLO_API int UhfOpenPort(int* fd, const char* path, unsigned char flag) KARVELLO_NOEXCEPT;
/* Closes fd. Always returns 1; the reason is KARVELLO_E_ARGUMENT when close() failed. */
KARVELLO_API int UhfClosePort(int fd) KARVELLO_NOEXCEPT;
/* Waits 50 ms, then reads and discards whatever is pending on fd. flag is ignored. Returns 1;
 * the reason is KARVELLO_E_HANGUP when the line has hung up, KARVELLO_E_ARGUMENT when fd is not
 * open. */
KARVELLO_API int UhfClearBuffer(int fd, unsigned char flag) KARVELLO_NOEXCEPT;
/* open(path, O_RDWR | O_NOCTTY | O_NONBLOCK) into *fd; 1 on success, else 0 (*fd = -1). */
KARVELLO_API int LinuxCreateFileDescriptor(int* fd, const char* path) KARVELLO_NOEXCEPT;
/* close(fd); 1 on success, else 0 (reason KARVELLO_E_ARGUMENT, errno as close() set it). */
KARVELLO_API int LinuxCloseFileDescriptor(int fd) KARVELLO_NOEXCEPT;
/* Raw 8N1, reads return at once (VMIN = VTIME = 0), both queues flushed. speed is in bit/s; one
 * of 9600, 19200, 57600, 115200 sets the line speed, any other keeps the port's speed. Failures
 * to read or apply the settings print "serial error" through perror() and set the reason
 * KARVELLO_E_OPEN. */
KARVELLO_API void SetupComPort(int fd, int speed) KARVELLO_NOEXCEPT;
/* Flushes both queues of fd, then writes the frameLen bytes of frame in one write call.
 * 1 when all were written, else 0 (reason KARVELLO_E_WRITE; KARVELLO_E_ARGUMENT for a negative
 * frameLen). Logs one "send = %2X" line per byte after a full write. */
KARVELLO_API int SendCommand(int fd, const unsigned char* frame, int frameLen) KARVELLO_NOEXCEPT;
/* Sleeps 50 ms, then reads and discards pending input until a read finds nothing. */
KARVELLO_API void ClearBuffer(int fd) KARVELLO_NOEXCEPT;
/* The bytes the next receive on fd takes without waiting: those a running loop's result function
 * read from the line and has not handed out yet (it reads what the line holds in one read),
 * plus those the line itself holds. A program that waits in poll() for fd to be readable asks
 * this before it waits: frames may be waiting in the library while the line is empty. -1 when
 * fd is not open. Leaves the thread's failure reason as it is. */
KARVELLO_API int KarvelloBytesWaiting(int fd) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Frames and checksums                                                                       */
/* ------------------------------------------------------------------------------------------ */

/* CRC-16 of EPC Gen2 / ISO 13239 (poly 0x1021, preset 0xFFFF, complemented) over len bytes,
 * written to crc[0] (high) and crc[1] (low); also returned in the low 16 bits. len <= 0: 00 00. */
KARVELLO_API int CRC16(const unsigned char* data, int len, unsigned char* crc) KARVELLO_NOEXCEPT;
/* CRC-5 of EPC Gen2 (poly x^5 + x^3 + 1, preset 01001) over the first bitCount bits. */
KARVELLO_API int CRC5(const unsigned char* data, int bitCount) KARVELLO_NOEXCEPT;
/* One CRC-5 register step: crc is the 5-bit register, bit is the input bit (non-zero = 1). */
KARVELLO_API int CRC5_1Bit(unsigned char crc, unsigned char bit) KARVELLO_NOEXCEPT;
/* Bit (7 - position) of value for position 0..7, -1 for any other position. */
KARVELLO_API int GetBit(unsigned char value, int position) KARVELLO_NOEXCEPT;
/* Exclusive or of len bytes; 0 when len <= 0. */
KARVELLO_API int XOR(const unsigned char* data, int len) KARVELLO_NOEXCEPT;

/* Receives one plain frame into frame (FRAME_BUFFER_SIZE bytes) within timeout ms. Skips noise
 * before the head byte, rejects headers that fail their CRC-5 or announce a frame shorter than
 * 7 bytes, never reads past the frame's last byte. 1 with *frameLen = the frame's byte count
 * when the CRC-16 trailer matches; 0 on time-out (*frameLen untouched) or trailer mismatch.
 * A line that hangs up or reaches end of input ends the wait at once (0, KARVELLO_E_HANGUP); so
 * does a descriptor that is not open (0, KARVELLO_E_ARGUMENT). */
KARVELLO_API int ReceiveCommand(int fd, unsigned char* frame, int* frameLen,
                                unsigned int timeout) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* SM4 block cipher (GB/T 32907-2016)                                                         */
/* ------------------------------------------------------------------------------------------ */

/* Encryption round keys from a 16-byte key. */
KARVELLO_API void sm4_setkey_enc(uint32_t* rk, const unsigned char* key) KARVELLO_NOEXCEPT;
/* Decryption round keys (the encryption round keys in reverse order). */
KARVELLO_API void sm4_setkey_dec(uint32_t* rk, const unsigned char* key) KARVELLO_NOEXCEPT;
/* Processes ceil(len / 16) whole blocks from input to output (may be the same buffer);
 * len <= 0 processes nothing. Encrypts or decrypts according to rk. */
KARVELLO_API void sm4_crypt_ecb(const uint32_t* rk, int len, const unsigned char* input,
                                unsigned char* output) KARVELLO_NOEXCEPT;
/* One 16-byte block encrypted under key. */
KARVELLO_API void UhfEncrypt(const unsigned char* key, const unsigned char* plaintext,
                             unsigned char* ciphertext) KARVELLO_NOEXCEPT;
/* One 16-byte block decrypted under key. */
KARVELLO_API void UhfDecrypt(const unsigned char* key, const unsigned char* ciphertext,
                             unsigned char* plaintext) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Secure channel: two SM4 output-feedback keystreams, host->module and module->host          */
/* ------------------------------------------------------------------------------------------ */

/* Restarts both keystreams from key and initVector (16 bytes each). The module must do the same
 * with the same values; after a lost or corrupt secure frame both sides must restart. */
KARVELLO_API void UhfInitSafeKey(const unsigned char* key,
                                 const unsigned char* initVector) KARVELLO_NOEXCEPT;
KARVELLO_API void InitKey(const unsigned char* key,
                          const unsigned char* initVector) KARVELLO_NOEXCEPT;
/* Enciphers frameLen bytes (1..FRAME_BUFFER_SIZE) with the outbound keystream and writes them in
 * one write call, without flushing. Logs nothing unless the frame log is on at verbose priority
 * (log.tag.ModuleControl V): then one "send = %2X" line per byte as written, enciphered, after a
 * full write. 1 when all were written, else 0
 * (KARVELLO_E_WRITE). The outbound keystream advances by frameLen bytes in every case but a
 * frameLen outside 1..FRAME_BUFFER_SIZE, which is refused (0, KARVELLO_E_ARGUMENT). */
KARVELLO_API int SendCommandSafe(int fd, const unsigned char* frame,
                                 int frameLen) KARVELLO_NOEXCEPT;
/* ReceiveCommand on deciphered bytes, with the same reasons. Noise bytes before the head consume
 * no keystream; the head, the header and every body byte consume one byte each. Stores the frame
 * deciphered. At verbose priority of the frame log it logs one "recv = %2X" line per byte as read
 * (enciphered) and "return =  0" when it takes no frame; otherwise nothing. */
KARVELLO_API int ReceiveCommandSafe(int fd, unsigned char* frame, int* frameLen,
                                    unsigned int timeout) KARVELLO_NOEXCEPT;

/* Keystream state, process-wide, zero at load. Value_Init holds the initial vector after
 * InitKey, then the input block of the most recent keystream block made by either stream. */
KARVELLO_API extern unsigned char KeyOut_Root[16];
KARVELLO_API extern unsigned char KeyIn_Root[16];
KARVELLO_API extern uint32_t RkOut[32];
KARVELLO_API extern uint32_t RkIn[32];
KARVELLO_API extern unsigned char KeyOut[16];
KARVELLO_API extern unsigned char KeyIn[16];
KARVELLO_API extern int indexOut;
KARVELLO_API extern int indexIn;
KARVELLO_API extern unsigned char Value_Init[16];

/* ------------------------------------------------------------------------------------------ */
/* Identity, output power, frequency plan (time limit 1000 ms, success on status 0)           */
/* ------------------------------------------------------------------------------------------ */

/* 0x00: online request. Copies the whole data field. */
KARVELLO_API int UhfOnlineRequest(int fd, const unsigned char* address, unsigned char* payload,
                                  int* length, unsigned char* status,
                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x01 00: output power. Copies the first data byte (length = 1). */
KARVELLO_API int UhfGetPower(int fd, const unsigned char* address, unsigned char* payload,
                             int* length, unsigned char* status,
                             unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x01 01 power: sets the output power. */
KARVELLO_API int UhfSetPower(int fd, const unsigned char* address, unsigned char power,
                             unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x02 00: frequency plan. Copies the whole data field, unparsed. */
KARVELLO_API int UhfGetFrequency(int fd, const unsigned char* address, unsigned char* payload,
                                 int* length, unsigned char* status,
                                 unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x02 01 freMode freBase freStr[0] freStr[1] freDec freCh freSpc freHop: sets the plan. */
KARVELLO_API int UhfSetFrequency(int fd, const unsigned char* address, unsigned char freMode,
                                 unsigned char freBase, const unsigned char* freStr,
                                 unsigned char freDec, unsigned char freCh, unsigned char freSpc,
                                 unsigned char freHop, unsigned char* status,
                                 unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x03: RLM information block. Copies the whole data field. */
KARVELLO_API int UhfGetRlmInfo(int fd, const unsigned char* address, unsigned char* payload,
                               int* length, unsigned char* status,
                               unsigned char flag) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Registers, antenna and reader state (time limit 1000 ms unless noted, success on status 0) */
/* ------------------------------------------------------------------------------------------ */

/* 0x06: ends any loop running on the module.
 * Plain: writes the stop frame twice, 50 ms apart (each write flushes the port's input first);
 * the module answers each. What arrives meanwhile and afterwards (loop frames still on the line,
 * the answers) is read and discarded up to the answer to the second frame, so that the next
 * command gets its own reply: for at most 1000 ms after the second write, less when the line
 * hangs up. When no answer came within the 50 ms, the first answer after the second write may
 * be the late answer to the first one: the second is then awaited up to 100 ms longer, within
 * the same 1000 ms. Returns 1
 * when the first write succeeded (reason KARVELLO_OK, whether or not an answer came) and leaves
 * status at 0xFF; 0 when it failed (KARVELLO_E_WRITE) or for FLAG_ADDRESS with a null address
 * (KARVELLO_E_ARGUMENT, nothing written).
 * Secure: one exchange (1000 ms, success on status 0); a loop frame taken instead of the echo
 * makes it return 0 with status 0xFF (reason KARVELLO_E_WRONG_CODE). */
KARVELLO_API int UhfStopOperation(int fd, const unsigned char* address, unsigned char* status,
                                  unsigned char flag) KARVELLO_NOEXCEPT;

/* 0x04 00 addrReg[0] addrReg[1] lenReg[0] lenReg[1]: reads registers. Copies the whole data
 * field. */
KARVELLO_API int UhfGetRegister(int fd, const unsigned char* address, const unsigned char* addrReg,
                                const unsigned char* lenReg, unsigned char* payload, int* length,
                                unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x04 01 addrReg[0] addrReg[1] lenReg[0] lenReg[1] valReg[0 .. lenReg[1] - 1]: writes the
 * working registers. The value count is lenReg[1] alone (0..255); lenReg[0] is sent but not
 * counted. valReg must hold lenReg[1] bytes. */
KARVELLO_API int UhfSetRegister(int fd, const unsigned char* address, const unsigned char* addrReg,
                                const unsigned char* lenReg, const unsigned char* valReg,
                                unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x04 02: saves the working registers. */
KARVELLO_API int UhfSaveRegister(int fd, const unsigned char* address, unsigned char* status,
                                 unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x04 03: resets the registers. */
KARVELLO_API int UhfResetRegister(int fd, const unsigned char* address, unsigned char* status,
                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x05: puts the module to sleep. */
KARVELLO_API int UhfEnterSleepMode(int fd, const unsigned char* address, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x07 00: first step of a factory reset. Copies the whole data field, which carries the
 * module's 4-byte random number RN32 for UhfFactoryReset. */
KARVELLO_API int UhfRequstFactoryReset(int fd, const unsigned char* address, unsigned char* payload,
                                       int* length, unsigned char* status,
                                       unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x07 01 a0 a1 a2 a3: confirms the factory reset. Each ai is RN32[i] passed through a fixed
 * one-byte mapping; the library keeps nothing between the two calls, so pass the 4 bytes that
 * UhfRequstFactoryReset returned.
 * The mapping is the module's, not the library's: the module refuses the reset unless all four
 * bytes match its own. The library applies one mapping, fixed when it is built; it must match
 * the module in use. To change it, edit FactoryResetAnswerByte in
 * lib/protocol/commands/factory_reset.h and rebuild. */
KARVELLO_API int UhfFactoryReset(int fd, const unsigned char* address, const unsigned char* RN32,
                                 unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x08 00: antenna check. Copies the first data byte (length = 1). */
KARVELLO_API int UhfAntCheck(int fd, const unsigned char* address, unsigned char* payload,
                             int* length, unsigned char* status,
                             unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x08 01 ant: selects the antenna. */
KARVELLO_API int UhfAntSet(int fd, const unsigned char* address, unsigned char ant,
                           unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x80 amp: amplifier setting. Time limit 2000 ms. */
KARVELLO_API int UhfAmplifier(int fd, const unsigned char* address, unsigned char amp,
                              unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Firmware update (code 0x09, success on status 0)                                           */
/* ------------------------------------------------------------------------------------------ */
/* Order: UhfUpdateRequest, UhfUpdateCheck, UhfUpdateSendSize, one UhfUpdateSendPack per
 * packet, UhfUpdateFinish. The library keeps no update state and sends multi-byte fields in
 * the caller's array order. */

/* 0x09 00: starts an update. Copies the whole data field (the module's random). 2000 ms. */
KARVELLO_API int UhfUpdateRequest(int fd, const unsigned char* address, unsigned char* payload,
                                  int* length, unsigned char* status,
                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x09 01 rn[0..3]: returns the random to the module. 2000 ms. */
KARVELLO_API int UhfUpdateCheck(int fd, const unsigned char* address, const unsigned char* rn,
                                unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x09 02 filesize[0..3]: announces the image size. 8000 ms. */
KARVELLO_API int UhfUpdateSendSize(int fd, const unsigned char* address,
                                   const unsigned char* filesize, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x09 03 packIndex[0] packIndex[1] lastpack package[0 .. packLen - 1]: one packet; packLen is
 * not sent (the module takes it from the frame length). packLen 0..1014 (1012 with
 * FLAG_ADDRESS); outside that range nothing is sent (0, status 0xFF). 8000 ms. */
KARVELLO_API int UhfUpdateSendPack(int fd, const unsigned char* address,
                                   const unsigned char* packIndex, int packLen,
                                   unsigned char lastpack, const unsigned char* package,
                                   unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x09 04: ends the update. 2000 ms. */
KARVELLO_API int UhfUpdateFinish(int fd, const unsigned char* address, unsigned char* status,
                                 unsigned char flag) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Security unit (time limit 2000 ms, success on status 0)                                    */
/* ------------------------------------------------------------------------------------------ */
/* Challenges, tokens, signatures and keys are opaque bytes sent without a length prefix (the
 * module takes their length from the frame length). Handshakes: Request, Token1, Finish. */

/* 0x10 option: random bytes. Copies the whole data field. Status and copy are stored before the
 * echo check: a reply with another code returns 0 with its status, length and data kept. */
KARVELLO_API int UhfGetRandom(int fd, const unsigned char* address, unsigned char option,
                              unsigned char* payload, int* length, unsigned char* status,
                              unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x11 00: certificate application data. Copies the whole data field; status and copy are
 * stored before the echo check, as in UhfGetRandom. */
KARVELLO_API int UhfCertificateApply(int fd, const unsigned char* address, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x11 01 sign[0 .. signLen - 1]: loads the signed certificate. signLen 0..1017 (1015 with
 * FLAG_ADDRESS). */
KARVELLO_API int UhfCertificateDownload(int fd, const unsigned char* address,
                                        const unsigned char* sign, int signLen,
                                        unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x12 alg: starts an authentication. Copies the whole data field (the module's challenge). */
KARVELLO_API int UhfAuthenticateRequest(int fd, const unsigned char* address, unsigned char alg,
                                        unsigned char* payload, int* length, unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x13 token1[0 .. token1Len - 1]: sends the host's token. Copies the whole data field (the
 * module's answer). token1Len 0..1018 (1016 with FLAG_ADDRESS). */
KARVELLO_API int UhfAuthenticateToken1(int fd, const unsigned char* address,
                                       const unsigned char* token1, int token1Len,
                                       unsigned char* payload, int* length, unsigned char* status,
                                       unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x14 authRes: tells the module the host's verdict on its answer. */
KARVELLO_API int UhfAuthenticateFinish(int fd, const unsigned char* address, unsigned char authRes,
                                       unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x15 option: starts an identification. Copies the whole data field. */
KARVELLO_API int UhfIdentifyRequest(int fd, const unsigned char* address, unsigned char option,
                                    unsigned char* payload, int* length, unsigned char* status,
                                    unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x16 option token1[0 .. token1Len - 1]: sends the host's token. Copies the whole data field.
 * token1Len 0..1017 (1015 with FLAG_ADDRESS). */
KARVELLO_API int UhfIdentifyToken1(int fd, const unsigned char* address, unsigned char option,
                                   const unsigned char* token1, int token1Len,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x17 identifyRes: tells the module the host's verdict. */
KARVELLO_API int UhfIdentifyFinish(int fd, const unsigned char* address, unsigned char identifyRes,
                                   unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x18 type key[0 .. keyLen - 1] check: loads a key of kind type; check is the exclusive-or of
 * the key bytes (0 for an empty key), computed here. keyLen 0..1016 (1014 with FLAG_ADDRESS). */
KARVELLO_API int UhfKeyDownload(int fd, const unsigned char* address, unsigned char type,
                                const unsigned char* key, int keyLen, unsigned char* status,
                                unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x19 type: asks the module to save the downloaded key of kind type. */
KARVELLO_API int UhfKeySave(int fd, const unsigned char* address, unsigned char type,
                            unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* UHF tag commands (time limit 2000 ms unless noted; success on status 0, loop starts on     */
/* status 1)                                                                                  */
/* ------------------------------------------------------------------------------------------ */
/* Mode byte after the command code: bit 0 set when the request names the tag by its identifier
 * (WithEpc: uii[0 .. uiiLen - 1] ends the request; uiiLen is not sent, the module takes it from
 * the frame length), bit 1 set for a loop start. Once and GetResultFrom functions copy the whole
 * data field, unparsed (its layout is the module's); Start functions copy nothing. Collect a
 * loop's replies with its GetResultFrom function (same flag as the start), which sends nothing
 * and accepts only frames carrying the loop's code; end the loop with UhfStopOperation.
 * ptr and cnt point to 2 bytes, most significant first, sent unchanged; a write sends
 * 2 x (cnt[0] x 256 + cnt[1]) bytes of data. The largest uiiLen, paraLen or count is the one
 * that makes a 1024-byte frame (limits below; 2 bytes less with FLAG_ADDRESS): a longer or
 * negative one is refused with result 0, status 0xFF and nothing written. */

/* One select rule, passed by value to UhfAddSelect. The module interprets every field. */
typedef struct SELECT {
    uint8_t bank;          /* memory bank the rule compares */
    uint8_t target_res;    /* target of the rule */
    uint8_t action;        /* action of the rule */
    int32_t ptr;           /* first bit of the comparison; only bits 15..0 are sent */
    uint8_t len;           /* mask length in bits, 0..255 */
    uint8_t mask[32];      /* mask bits; the first (len + 7) / 8 bytes are sent */
    uint8_t truncat_match; /* truncate switch */
    uint8_t flagAB;        /* A/B flag */
} SELECT;

/* 0x20 selType bank target_res action ptr[15..8] ptr[7..0] len mask[0 .. n - 1] truncat_match
 * flagAB, n = (len + 7) / 8: adds a select rule (15 + n frame bytes). The status byte is stored
 * before the echo check: a reply with another code returns 0 with its status byte. */
KARVELLO_API int UhfAddSelect(int fd, const unsigned char* address, SELECT select,
                              unsigned char selType, unsigned char* status,
                              unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x21 selType: deletes select rules of type selType. Status stored before the echo check, as
 * in UhfAddSelect. */
KARVELLO_API int UhfDeleteSelect(int fd, const unsigned char* address, unsigned char selType,
                                 unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x22 00: inventory of one tag. */
KARVELLO_API int UhfInventorySingleTagOnce(int fd, const unsigned char* address,
                                           unsigned char* payload, int* length,
                                           unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x22 02: inventory of many tags. */
KARVELLO_API int UhfInventoryMultiTagsOnce(int fd, const unsigned char* address,
                                           unsigned char* payload, int* length,
                                           unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x22 mode: starts the inventory loop in the caller's mode. */
KARVELLO_API int UhfStartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                       unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x22) of the inventory loop. */
KARVELLO_API int UhfGetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                               unsigned char* status,
                                               unsigned char flag) KARVELLO_NOEXCEPT;

/* Read (0x24), write (0x25) and erase (0x26) of words in one bank:
 *   code mode bank ptr[0] ptr[1] cnt[0] cnt[1] [data: write] [uii: WithEpc]
 * 12 frame bytes + the data and identifier bytes (2 x count + uiiLen <= 1012). Modes: 00 Once,
 * 01 Once WithEpc, 02 loop, 03 loop WithEpc. A reply's data field is handed back whatever its
 * size; it is not compared with cnt. */
KARVELLO_API int UhfReadOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                    const unsigned char* ptr, const unsigned char* cnt,
                                    const unsigned char* uii, int uiiLen, unsigned char* payload,
                                    int* length, unsigned char* status,
                                    unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartReadLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                         const unsigned char* ptr, const unsigned char* cnt,
                                         const unsigned char* uii, int uiiLen,
                                         unsigned char* status,
                                         unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x24) of either read loop. */
KARVELLO_API int UhfGetResultFromReadLoop(int fd, unsigned char* payload, int* length,
                                          unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfReadOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                       const unsigned char* ptr, const unsigned char* cnt,
                                       unsigned char* payload, int* length, unsigned char* status,
                                       unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartReadLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char bank, const unsigned char* ptr,
                                            const unsigned char* cnt, unsigned char* status,
                                            unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfWriteOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                     const unsigned char* ptr, const unsigned char* cnt,
                                     const unsigned char* data, const unsigned char* uii,
                                     int uiiLen, unsigned char* payload, int* length,
                                     unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartWriteLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                          const unsigned char* ptr, const unsigned char* cnt,
                                          const unsigned char* data, const unsigned char* uii,
                                          int uiiLen, unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x25) of either write loop. */
KARVELLO_API int UhfGetResultFromWriteLoop(int fd, unsigned char* payload, int* length,
                                           unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfWriteOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        const unsigned char* data, unsigned char* payload,
                                        int* length, unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartWriteLoopWithoutEpc(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, const unsigned char* data,
                                             unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfEraseOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                     const unsigned char* ptr, const unsigned char* cnt,
                                     const unsigned char* uii, int uiiLen, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartEraseLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                          const unsigned char* ptr, const unsigned char* cnt,
                                          const unsigned char* uii, int uiiLen,
                                          unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x26) of either erase loop. */
KARVELLO_API int UhfGetResultFromEraseLoop(int fd, unsigned char* payload, int* length,
                                           unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfEraseOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        unsigned char* payload, int* length, unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartEraseLoopWithoutEpc(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;

/* Multi-tag bank reads (0x23), naming no tag; cnt is not read here. Modes: 00 one bank once,
 * 01 two banks once, 02 one-bank loop, 03 two-bank loop.
 *   one bank:  0x23 mode bank ptr[0] ptr[1] cnt[0] cnt[1] (12 frame bytes)
 *   two banks: 0x23 mode bank1 ptr1[0..1] cnt1[0..1] bank2 ptr2[0..1] cnt2[0..1] (17) */
KARVELLO_API int UhfReadMultiTagsOneBankOnce(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, unsigned char* payload,
                                             int* length, unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartReadMultiTagsOneBankLoop(int fd, const unsigned char* address,
                                                  unsigned char bank, const unsigned char* ptr,
                                                  const unsigned char* cnt, unsigned char* status,
                                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x23) of either multi-tag loop; time limit 1000 ms in clear, 2000 ms with
 * FLAG_SECURE. */
KARVELLO_API int UhfGetResultFromOneBankReadLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfReadMultiTagsTwoBankOnce(int fd, const unsigned char* address,
                                             unsigned char bank1, const unsigned char* ptr1,
                                             const unsigned char* cnt1, unsigned char bank2,
                                             const unsigned char* ptr2, const unsigned char* cnt2,
                                             unsigned char* payload, int* length,
                                             unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartReadMultiTagsTwoBankLoop(int fd, const unsigned char* address,
                                                  unsigned char bank1, const unsigned char* ptr1,
                                                  const unsigned char* cnt1, unsigned char bank2,
                                                  const unsigned char* ptr2,
                                                  const unsigned char* cnt2, unsigned char* status,
                                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x23) of either multi-tag loop; 2000 ms on both channels. */
KARVELLO_API int UhfGetResultFromTwoBankReadLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) KARVELLO_NOEXCEPT;

/* Lock (0x27) and kill (0x28); no password is sent. Modes as for read.
 *   lock: 0x27 mode bank config [uii: WithEpc]  (9 + uiiLen frame bytes; uiiLen <= 1015)
 *   kill: 0x28 mode [uii: WithEpc]              (7 + uiiLen frame bytes; uiiLen <= 1017) */
KARVELLO_API int UhfLockOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                    unsigned char config, const unsigned char* uii, int uiiLen,
                                    unsigned char* payload, int* length, unsigned char* status,
                                    unsigned char flag) KARVELLO_NOEXCEPT;
/* payload and length are accepted and never written. */
KARVELLO_API int UhfStartLockLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                         unsigned char config, const unsigned char* uii, int uiiLen,
                                         unsigned char* payload, int* length, unsigned char* status,
                                         unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x27) of either lock loop. */
KARVELLO_API int UhfGetResultFromLockLoop(int fd, unsigned char* payload, int* length,
                                          unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfLockOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                       unsigned char config, unsigned char* payload, int* length,
                                       unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartLockLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char bank, unsigned char config,
                                            unsigned char* status,
                                            unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfKillOnceWithEpc(int fd, const unsigned char* address, const unsigned char* uii,
                                    int uiiLen, unsigned char* payload, int* length,
                                    unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartKillLoopWithEpc(int fd, const unsigned char* address,
                                         const unsigned char* uii, int uiiLen,
                                         unsigned char* status,
                                         unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x28) of either kill loop. */
KARVELLO_API int UhfGetResultFromKillLoop(int fd, unsigned char* payload, int* length,
                                          unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfKillOnceWithoutEpc(int fd, const unsigned char* address, unsigned char* payload,
                                       int* length, unsigned char* status,
                                       unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartKillLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char* status,
                                            unsigned char flag) KARVELLO_NOEXCEPT;

/* Secure parameter (0x70) and user-special read (0x71); mode 00 once, 02 loop start.
 *   0x70 mode para[0 .. paraLen - 1]  (7 + paraLen frame bytes; paraLen <= 1017)
 *   0x71 mode user indicate           (9 frame bytes) */
KARVELLO_API int UhfWriteSecureParameterOnce(int fd, const unsigned char* address,
                                             const unsigned char* para, int paraLen,
                                             unsigned char* payload, int* length,
                                             unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartWriteSecureParameterLoop(int fd, const unsigned char* address,
                                                  const unsigned char* para, int paraLen,
                                                  unsigned char* status,
                                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x70) of the secure-parameter loop. */
KARVELLO_API int UhfGetResultFromWriteSecureLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfReadUserSpecialOnce(int fd, const unsigned char* address, unsigned char user,
                                        unsigned char indicate, unsigned char* payload, int* length,
                                        unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartReadUserSpecialLoop(int fd, const unsigned char* address,
                                             unsigned char user, unsigned char indicate,
                                             unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x71) of the user-special loop. */
KARVELLO_API int UhfGetResultFromReadUserSpecialLoop(int fd, unsigned char* payload, int* length,
                                                     unsigned char* status,
                                                     unsigned char flag) KARVELLO_NOEXCEPT;

/* Super write (0x61) and super read (0x62): words from a start address, no bank, no tag
 * identifier; mode 00 once, 02 loop start.
 *   0x61 mode ptr[0] ptr[1] cnt[0] cnt[1] data  (11 + 2 x count frame bytes; count <= 506,
 *                                                505 with FLAG_ADDRESS)
 *   0x62 mode ptr[0] ptr[1] cnt[0] cnt[1]       (11 frame bytes; the reply is not compared
 *                                                with cnt) */
KARVELLO_API int UhfSuperWriteOnce(int fd, const unsigned char* address, const unsigned char* ptr,
                                   const unsigned char* cnt, const unsigned char* data,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartSuperWriteLoop(int fd, const unsigned char* address,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        const unsigned char* data, unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x61) of the super write loop. */
KARVELLO_API int UhfGetResultFromSuperWriteLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfSuperReadOnce(int fd, const unsigned char* address, const unsigned char* ptr,
                                  const unsigned char* cnt, unsigned char* payload, int* length,
                                  unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int UhfStartSuperReadLoop(int fd, const unsigned char* address,
                                       const unsigned char* ptr, const unsigned char* cnt,
                                       unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* One reply (code 0x62) of the super read loop. */
KARVELLO_API int UhfGetResultFromSuperReadLoop(int fd, unsigned char* payload, int* length,
                                               unsigned char* status,
                                               unsigned char flag) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* Radio tests (time limit 2000 ms; success on status 0, loop starts on status 1)             */
/* ------------------------------------------------------------------------------------------ */
/* Mode byte 0x00 runs a test once, 0x02 starts it as a loop: collect each result with the
 * matching GetResultFrom function (same flag as the start), end it with UhfStopOperation. */

/* 0x81 00 cmd[0 .. cmdLen - 1]: single-command test, once. Copies the whole data field.
 * cmdLen 0..1017 (1015 with FLAG_ADDRESS). */
KARVELLO_API int UhfSingleCmdTestOnce(int fd, const unsigned char* address,
                                      const unsigned char* cmd, int cmdLen, unsigned char* payload,
                                      int* length, unsigned char* status,
                                      unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x81 02 cmd[0 .. cmdLen - 1]: starts the single-command test loop. Success on status 1.
 * cmdLen as for UhfSingleCmdTestOnce. */
KARVELLO_API int UhfStartSingleCmdTestLoop(int fd, const unsigned char* address,
                                           const unsigned char* cmd, int cmdLen,
                                           unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
/* Sends nothing; takes one reply of the single-command test loop (code 0x81). Copies the whole
 * data field. */
KARVELLO_API int UhfGetResultFromSingleCmdTestLoop(int fd, unsigned char* payload, int* length,
                                                   unsigned char* status,
                                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x82: user-defined test. Copies the whole data field. */
KARVELLO_API int UhfUserDefineTest(int fd, const unsigned char* address, unsigned char* payload,
                                   int* length, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x83 00 gbMode: Gb test, once. Copies the whole data field. */
KARVELLO_API int UhfGbTestOnce(int fd, const unsigned char* address, unsigned char gbMode,
                               unsigned char* payload, int* length, unsigned char* status,
                               unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x83 02 gbMode: starts the Gb test loop. Success on status 1. */
KARVELLO_API int UhfStartGbTestLoop(int fd, const unsigned char* address, unsigned char gbMode,
                                    unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* Sends nothing; takes one reply of the Gb test loop (code 0x83). Copies the whole data
 * field. */
KARVELLO_API int UhfGetResultFromGbTestLoop(int fd, unsigned char* payload, int* length,
                                            unsigned char* status,
                                            unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x84 dotMode dotValA[0] dotValA[1] dotValB[0] dotValB[1]: frequency-point test. */
KARVELLO_API int UhfFrequencyDotTest(int fd, const unsigned char* address, unsigned char dotMode,
                                     const unsigned char* dotValA, const unsigned char* dotValB,
                                     unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x85: hopping test. */
KARVELLO_API int UhfHopTest(int fd, const unsigned char* address, unsigned char* status,
                            unsigned char flag) KARVELLO_NOEXCEPT;

/* ------------------------------------------------------------------------------------------ */
/* HF front end: HF inventory, ISO 14443A, ISO 15693                                          */
/* ------------------------------------------------------------------------------------------ */
/* Every function here waits up to 2000 ms for its reply. Each operation has three functions
 * sharing one command code:
 *  - ...Once sends the request with mode byte 00, copies the whole data field and succeeds on
 *    status 0 (unless noted);
 *  - Start...Loop / Sart...Loop sends the same request with mode byte 01 (unless noted), which
 *    makes the module repeat the operation until UhfStopOperation; it copies nothing and
 *    succeeds on status 1 (unless noted);
 *  - GetResultFrom...Loop sends nothing, takes one reply of the running loop (it must carry the
 *    operation's code; pass the flag given to the start), copies the whole data field and
 *    succeeds on status 0 (unless noted).
 * Requests below list the bytes after the command code. password, data and uid arguments are
 * sent in array order. The module gives the data field and the status values their meaning. */

/* 0x91 00: HF inventory. Succeeds on status 0, 5 or 6. */
KARVELLO_API int UhfHfInventorySingleTagOnce(int fd, const unsigned char* address,
                                             unsigned char* payload, int* length,
                                             unsigned char* status,
                                             unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x91 mode: starts the HF inventory loop; mode is sent as given (00 included). */
KARVELLO_API int UhfHfStartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                         unsigned char* status,
                                         unsigned char flag) KARVELLO_NOEXCEPT;
/* Result of the 0x91 loop. Succeeds on status 0, 5 or 6. */
KARVELLO_API int UhfHfGetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) KARVELLO_NOEXCEPT;

/* 0x22 mode: ISO 14443A inventory (Once, Start, result). */
KARVELLO_API int Hf14443AInventorySingleTagOnce(int fd, const unsigned char* address,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartInventoryLoop(int fd, const unsigned char* address,
                                            unsigned char* status,
                                            unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                    unsigned char* status,
                                                    unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x23 mode: ISO 14443A find tag (Once, Start, result). */
KARVELLO_API int Hf14443AFindTagOnce(int fd, const unsigned char* address, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartFindTagLoop(int fd, const unsigned char* address,
                                          unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromFindTagLoop(int fd, unsigned char* payload, int* length,
                                                  unsigned char* status,
                                                  unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x30 mode password[4] block: ISO 14443A read one block (Once, Start, result). */
KARVELLO_API int Hf14443AReadOneBlockOnce(int fd, const unsigned char* address,
                                          const unsigned char* password, unsigned char block,
                                          unsigned char* payload, int* length,
                                          unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartReadOneBlockLoop(int fd, const unsigned char* address,
                                               const unsigned char* password, unsigned char block,
                                               unsigned char* status,
                                               unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromReadOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                       unsigned char* status,
                                                       unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x31 mode password[4] block cnt: ISO 14443A read cnt blocks from block (Once, Start,
 * result). */
KARVELLO_API int Hf14443AReadMultiBlockOnce(int fd, const unsigned char* address,
                                            const unsigned char* password, unsigned char block,
                                            unsigned char cnt, unsigned char* payload, int* length,
                                            unsigned char* status,
                                            unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartReadMultiBlockLoop(int fd, const unsigned char* address,
                                                 const unsigned char* password, unsigned char block,
                                                 unsigned char cnt, unsigned char* status,
                                                 unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromReadMultiBlockLoop(int fd, unsigned char* payload,
                                                         int* length, unsigned char* status,
                                                         unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x32 mode password[4] block data[4]: ISO 14443A write one block (Once, Start, result). */
KARVELLO_API int Hf14443AWriteOnce(int fd, const unsigned char* address,
                                   const unsigned char* password, unsigned char block,
                                   const unsigned char* data, unsigned char* payload, int* length,
                                   unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartWriteLoop(int fd, const unsigned char* address,
                                        const unsigned char* password, unsigned char block,
                                        const unsigned char* data, unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromWriteLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x33 mode password[4]: ISO 14443A read counter (Once, Start, result). */
KARVELLO_API int Hf14443AReadCounterOnce(int fd, const unsigned char* address,
                                         const unsigned char* password, unsigned char* payload,
                                         int* length, unsigned char* status,
                                         unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartReadCounterLoop(int fd, const unsigned char* address,
                                              const unsigned char* password, unsigned char* status,
                                              unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromReadCounterLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x34 mode password[4]: ISO 14443A enable privacy (Once, Start, result). */
KARVELLO_API int Hf14443AEnablePrivacyOnce(int fd, const unsigned char* address,
                                           const unsigned char* password, unsigned char* payload,
                                           int* length, unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartEnablePrivacyLoop(int fd, const unsigned char* address,
                                                const unsigned char* password,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromEnablePrivacyLoop(int fd, unsigned char* payload, int* length,
                                                        unsigned char* status,
                                                        unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x35 mode password[4]: ISO 14443A login (Once, Start, result). */
KARVELLO_API int Hf14443ALoginOnce(int fd, const unsigned char* address,
                                   const unsigned char* password, unsigned char* payload,
                                   int* length, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartLoginLoop(int fd, const unsigned char* address,
                                        const unsigned char* password, unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromLoginLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x36 mode dataLen option data[dataLen]: ISO 14443A transparent exchange, data handed to the
 * card (Once, Start, result). Note the wire order: dataLen before option. The request is
 * dataLen + 9 bytes (+ 2 with FLAG_ADDRESS). */
KARVELLO_API int Hf14443ATransOnce(int fd, const unsigned char* address, unsigned char option,
                                   unsigned char dataLen, const unsigned char* data,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AStartTransLoop(int fd, const unsigned char* address, unsigned char option,
                                        unsigned char dataLen, const unsigned char* data,
                                        unsigned char* status,
                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf14443AGetResultFromTransLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x90 amp: switches the HF amplifier. No mode byte, no loop, nothing copied; success on 0. */
KARVELLO_API int Hf14443AAmplifier(int fd, const unsigned char* address, unsigned char amp,
                                   unsigned char* status, unsigned char flag) KARVELLO_NOEXCEPT;

/* ISO 15693. After the mode byte every request but the inventory carries the tag request in
 * this order, whatever the order of the arguments: request flags (22 in the ...WithUID forms
 * and stay quiet, 20 in the ...WithoutUID forms), the ISO command byte, the 8 uid bytes
 * (...WithUID forms and stay quiet only), then block, cnt or data. One result function collects
 * both the WithUID and the WithoutUID loop of an operation. */

/* 0x20 mode: ISO 15693 inventory (Once, Start, result); the Start sends mode as given. */
KARVELLO_API int Hf15693InventorySingleTagOnce(int fd, const unsigned char* address,
                                               unsigned char* payload, int* length,
                                               unsigned char* status,
                                               unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693StartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                           unsigned char* status,
                                           unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693GetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                   unsigned char* status,
                                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x21 mode 22 02 uid[8]: stay quiet (Once, Start, result). Copies no data, also in the
 * result function. */
KARVELLO_API int Hf15693StayQuietOnce(int fd, const unsigned char* address,
                                      const unsigned char* uid, unsigned char* status,
                                      unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartStayQuietLoop(int fd, const unsigned char* address,
                                          const unsigned char* uid, unsigned char* status,
                                          unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693GetResultFromStayQuietLoop(int fd, unsigned char* status,
                                                   unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x22 mode 22 20 uid[8] block, or 0x22 mode 20 20 block: read one block. Exceptions:
 * Hf15693ReadOneBlockOnceWithoutUID succeeds on status 1 and
 * Hf15693SartReadOneBlockLoopWithoutUID on status 0. */
KARVELLO_API int Hf15693ReadOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartReadOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693ReadOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartReadOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693GetResultFromReadOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x23 mode 22 23 uid[8] block cnt, or 0x23 mode 20 23 block cnt: read several blocks (cnt is
 * sent as given). Exception: Hf15693ReadMultiBlockOnceWithoutUID succeeds on status 1. */
KARVELLO_API int Hf15693ReadMultiBlockOnceWithUID(int fd, const unsigned char* address,
                                                  unsigned char block, unsigned char cnt,
                                                  const unsigned char* uid, unsigned char* payload,
                                                  int* length, unsigned char* status,
                                                  unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartReadMultiBlockLoopWithUID(int fd, const unsigned char* address,
                                                      unsigned char block, unsigned char cnt,
                                                      const unsigned char* uid,
                                                      unsigned char* status,
                                                      unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693ReadMultiBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                     unsigned char block, unsigned char cnt,
                                                     unsigned char* payload, int* length,
                                                     unsigned char* status,
                                                     unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartReadMultiBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                         unsigned char block, unsigned char cnt,
                                                         unsigned char* status,
                                                         unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693GetResultFromReadMultiBlockLoop(int fd, unsigned char* payload, int* length,
                                                        unsigned char* status,
                                                        unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x24 mode 22 21 uid[8] block data[4], or 0x24 mode 20 21 block data[4]: write one block. */
KARVELLO_API int Hf15693WriteOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                 unsigned char block, const unsigned char* data,
                                                 const unsigned char* uid, unsigned char* payload,
                                                 int* length, unsigned char* status,
                                                 unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartWriteOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                     unsigned char block, const unsigned char* data,
                                                     const unsigned char* uid,
                                                     unsigned char* status,
                                                     unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693WriteOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* data,
                                                    unsigned char* payload, int* length,
                                                    unsigned char* status,
                                                    unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartWriteOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                        unsigned char block,
                                                        const unsigned char* data,
                                                        unsigned char* status,
                                                        unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693GetResultFromWriteOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                       unsigned char* status,
                                                       unsigned char flag) KARVELLO_NOEXCEPT;
/* 0x25 mode 22 22 uid[8] block, or 0x25 mode 20 22 block: lock one block. */
KARVELLO_API int Hf15693LockOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartLockOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693LockOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693SartLockOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) KARVELLO_NOEXCEPT;
KARVELLO_API int Hf15693GetResultFromLockOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) KARVELLO_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KARVELLO_API2_H */
