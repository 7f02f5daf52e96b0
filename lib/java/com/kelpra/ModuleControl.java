package com.kelpra;

/**
 * The reader module's API for Android apps: one static native method per function of
 * libKarvelloAPI2, with the same name, parameters and order.
 *
 * <p>Open the port with {@link #UhfOpenPort} (a descriptor, or -1) and pass the descriptor first
 * to every command; close it with {@link #UhfClosePort}. A command returns true when the module
 * answered with its success status. {@code status[0]} then holds the module's status byte, or -1
 * (0xFF) when no valid reply came. {@code length[0]} receives the number of bytes of the reply's
 * data field; {@code payload} should hold 1017 bytes (1015 with the reader address): a shorter
 * array receives what fits while {@code length[0]} still tells the whole count. {@code address}
 * holds the 2 reader-address bytes; {@code flag} bit 7 (0x80) selects the secure channel, bit 6
 * (0x40) puts the reader address into the request.
 *
 * <p>A null array, or an array shorter than what the command sends from it, makes the method
 * return false (with {@code status[0]} = -1) without sending anything. Arrays the command only
 * reads are never changed. The methods throw nothing.
 *
 * <p>Calls on one port, and all secure traffic of the process, must not overlap.
 */
public final class ModuleControl {
    static {
        System.loadLibrary("KarvelloAPI2");
    }

    private ModuleControl() {}

    // Port and link

    /**
     * Opens the serial port at {@code path} and configures it raw 8N1 at the speed of {@code
     * flag & 0x3F} (0 = 9600, 1 = 19200, 2 = 57600, 3 = 115200 bit/s).
     *
     * @return the open descriptor when the port opened, also when its line settings could not be
     *     applied (a path that is not a terminal); -1 when the path is null or cannot be opened
     *     (missing, or no permission), or the speed code is above 3 (the port is closed again)
     */
    public static native int UhfOpenPort(String path, byte flag);
    public static native boolean UhfClosePort(int fd);
    public static native boolean UhfClearBuffer(int fd, byte flag);

    // Secure channel
    public static native void UhfInitSafeKey(byte[] key, byte[] initVector);
    public static native void UhfEncrypt(byte[] key, byte[] plaintext, byte[] ciphertext);
    public static native void UhfDecrypt(byte[] key, byte[] ciphertext, byte[] plaintext);

    // Identity, power and frequency
    public static native boolean UhfOnlineRequest(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetPower(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfSetPower(int fd, byte[] address, byte power, byte[] status,
            byte flag);
    public static native boolean UhfGetFrequency(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfSetFrequency(int fd, byte[] address, byte freMode,
            byte freBase, byte[] freStr, byte freDec, byte freCh, byte freSpc, byte freHop,
            byte[] status, byte flag);
    public static native boolean UhfGetRlmInfo(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);

    // Registers, antenna and reader state
    public static native boolean UhfGetRegister(int fd, byte[] address, byte[] addrReg,
            byte[] lenReg, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfSetRegister(int fd, byte[] address, byte[] addrReg,
            byte[] lenReg, byte[] valReg, byte[] status, byte flag);
    public static native boolean UhfSaveRegister(int fd, byte[] address, byte[] status, byte flag);
    public static native boolean UhfResetRegister(int fd, byte[] address, byte[] status, byte flag);
    public static native boolean UhfEnterSleepMode(int fd, byte[] address, byte[] status,
            byte flag);
    public static native boolean UhfStopOperation(int fd, byte[] address, byte[] status, byte flag);
    public static native boolean UhfRequstFactoryReset(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfFactoryReset(int fd, byte[] address, byte[] RN32,
            byte[] status, byte flag);
    public static native boolean UhfAntCheck(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfAntSet(int fd, byte[] address, byte ant, byte[] status,
            byte flag);
    public static native boolean UhfAmplifier(int fd, byte[] address, byte amp, byte[] status,
            byte flag);

    // Firmware update
    public static native boolean UhfUpdateRequest(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfUpdateCheck(int fd, byte[] address, byte[] rn, byte[] status,
            byte flag);
    public static native boolean UhfUpdateSendSize(int fd, byte[] address, byte[] filesize,
            byte[] status, byte flag);
    public static native boolean UhfUpdateSendPack(int fd, byte[] address, byte[] packIndex,
            int packLen, byte lastpack, byte[] pack, byte[] status, byte flag);
    public static native boolean UhfUpdateFinish(int fd, byte[] address, byte[] status, byte flag);

    // Random, certificates, authentication and keys
    public static native boolean UhfGetRandom(int fd, byte[] address, byte option, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfCertificateApply(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfCertificateDownload(int fd, byte[] address, byte[] sign,
            int signLen, byte[] status, byte flag);
    public static native boolean UhfAuthenticateRequest(int fd, byte[] address, byte alg,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfAuthenticateToken1(int fd, byte[] address, byte[] token1,
            int token1Len, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfAuthenticateFinish(int fd, byte[] address, byte authRes,
            byte[] status, byte flag);
    public static native boolean UhfIdentifyRequest(int fd, byte[] address, byte option,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfIdentifyToken1(int fd, byte[] address, byte option,
            byte[] token1, int token1Len, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfIdentifyFinish(int fd, byte[] address, byte identifyRes,
            byte[] status, byte flag);
    public static native boolean UhfKeyDownload(int fd, byte[] address, byte type, byte[] key,
            int keyLen, byte[] status, byte flag);
    public static native boolean UhfKeySave(int fd, byte[] address, byte type, byte[] status,
            byte flag);

    // Select and inventory
    public static native boolean UhfAddSelect(int fd, byte[] address, byte bank, byte target_res,
            byte action, int ptr, byte len, byte[] mask, byte truncat_match, byte flagAB,
            byte selType, byte[] status, byte flag);
    public static native boolean UhfDeleteSelect(int fd, byte[] address, byte selType,
            byte[] status, byte flag);
    public static native boolean UhfInventorySingleTagOnce(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfStartInventoryLoop(int fd, byte[] address, byte mode,
            byte[] status, byte flag);

    // Multi-tag bank reads
    public static native boolean UhfStartReadMultiTagsOneBankLoop(int fd, byte[] address,
            byte bank, byte[] ptr, byte[] cnt, byte[] status, byte flag);
    public static native boolean UhfStartReadMultiTagsTwoBankLoop(int fd, byte[] address,
            byte bank1, byte[] ptr1, byte[] cnt1, byte bank2, byte[] ptr2, byte[] cnt2,
            byte[] status, byte flag);

    // Tag memory read, write and erase
    public static native boolean UhfReadOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr,
            byte[] cnt, byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean UhfStartReadLoopWithEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] uii, int uiiLen, byte[] status, byte flag);
    public static native boolean UhfReadOnceWithoutEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartReadLoopWithoutEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] status, byte flag);
    public static native boolean UhfWriteOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr,
            byte[] cnt, byte[] data, byte[] uii, int uiiLen, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfStartWriteLoopWithEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] data, byte[] uii, int uiiLen, byte[] status, byte flag);
    public static native boolean UhfWriteOnceWithoutEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] data, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean UhfStartWriteLoopWithoutEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] data, byte[] status, byte flag);
    public static native boolean UhfEraseOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr,
            byte[] cnt, byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean UhfStartEraseLoopWithEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] uii, int uiiLen, byte[] status, byte flag);
    public static native boolean UhfEraseOnceWithoutEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartEraseLoopWithoutEpc(int fd, byte[] address, byte bank,
            byte[] ptr, byte[] cnt, byte[] status, byte flag);

    // Lock and kill
    public static native boolean UhfLockOnceWithEpc(int fd, byte[] address, byte bank, byte config,
            byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartLockLoopWithEpc(int fd, byte[] address, byte bank,
            byte config, byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean UhfLockOnceWithoutEpc(int fd, byte[] address, byte bank,
            byte config, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartLockLoopWithoutEpc(int fd, byte[] address, byte bank,
            byte config, byte[] status, byte flag);
    public static native boolean UhfKillOnceWithEpc(int fd, byte[] address, byte[] uii, int uiiLen,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartKillLoopWithEpc(int fd, byte[] address, byte[] uii,
            int uiiLen, byte[] status, byte flag);
    public static native boolean UhfKillOnceWithoutEpc(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfStartKillLoopWithoutEpc(int fd, byte[] address, byte[] status,
            byte flag);

    // Secure parameter and user-special read
    public static native boolean UhfWriteSecureParameterOnce(int fd, byte[] address, byte[] para,
            int paraLen, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartWriteSecureParameterLoop(int fd, byte[] address,
            byte[] para, int paraLen, byte[] status, byte flag);
    public static native boolean UhfReadUserSpecialOnce(int fd, byte[] address, byte user,
            byte indicate, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartReadUserSpecialLoop(int fd, byte[] address, byte user,
            byte indicate, byte[] status, byte flag);

    // Super read and super write
    public static native boolean UhfSuperWriteOnce(int fd, byte[] address, byte[] ptr, byte[] cnt,
            byte[] data, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartSuperWriteLoop(int fd, byte[] address, byte[] ptr,
            byte[] cnt, byte[] data, byte[] status, byte flag);
    public static native boolean UhfSuperReadOnce(int fd, byte[] address, byte[] ptr, byte[] cnt,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfStartSuperReadLoop(int fd, byte[] address, byte[] ptr,
            byte[] cnt, byte[] status, byte flag);

    // HF inventory and ISO 14443A basic operations
    public static native boolean UhfHfInventorySingleTagOnce(int fd, byte[] address,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean UhfHfStartInventoryLoop(int fd, byte[] address, byte mode,
            byte[] status, byte flag);
    public static native boolean Hf14443AInventorySingleTagOnce(int fd, byte[] address,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartInventoryLoop(int fd, byte[] address, byte[] status,
            byte flag);
    public static native boolean Hf14443AFindTagOnce(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartFindTagLoop(int fd, byte[] address, byte[] status,
            byte flag);
    public static native boolean Hf14443AReadOneBlockOnce(int fd, byte[] address, byte[] password,
            byte block, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartReadOneBlockLoop(int fd, byte[] address,
            byte[] password, byte block, byte[] status, byte flag);
    public static native boolean Hf14443AReadMultiBlockOnce(int fd, byte[] address,
            byte[] password, byte block, byte cnt, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean Hf14443AStartReadMultiBlockLoop(int fd, byte[] address,
            byte[] password, byte block, byte cnt, byte[] status, byte flag);
    public static native boolean Hf14443AWriteOnce(int fd, byte[] address, byte[] password,
            byte block, byte[] data, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartWriteLoop(int fd, byte[] address, byte[] password,
            byte block, byte[] data, byte[] status, byte flag);

    // ISO 14443A counter, privacy, login and transparent exchange
    public static native boolean Hf14443AReadCounterOnce(int fd, byte[] address, byte[] password,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartReadCounterLoop(int fd, byte[] address,
            byte[] password, byte[] status, byte flag);
    public static native boolean Hf14443AEnablePrivacyOnce(int fd, byte[] address, byte[] password,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartEnablePrivacyLoop(int fd, byte[] address,
            byte[] password, byte[] status, byte flag);
    public static native boolean Hf14443ALoginOnce(int fd, byte[] address, byte[] password,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartLoginLoop(int fd, byte[] address, byte[] password,
            byte[] status, byte flag);
    public static native boolean Hf14443ATransOnce(int fd, byte[] address, byte option,
            byte dataLen, byte[] data, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AStartTransLoop(int fd, byte[] address, byte option,
            byte dataLen, byte[] data, byte[] status, byte flag);
    public static native boolean Hf14443AAmplifier(int fd, byte[] address, byte amp, byte[] status,
            byte flag);

    // ISO 15693 operations
    public static native boolean Hf15693InventorySingleTagOnce(int fd, byte[] address,
            byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693StartInventoryLoop(int fd, byte[] address, byte mode,
            byte[] status, byte flag);
    public static native boolean Hf15693StayQuietOnce(int fd, byte[] address, byte[] uid,
            byte[] status, byte flag);
    public static native boolean Hf15693SartStayQuietLoop(int fd, byte[] address, byte[] uid,
            byte[] status, byte flag);
    public static native boolean Hf15693GetResultFromStayQuietLoop(int fd, byte[] status,
            byte flag);
    public static native boolean Hf15693ReadOneBlockOnceWithUID(int fd, byte[] address, byte block,
            byte[] uid, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693SartReadOneBlockLoopWithUID(int fd, byte[] address,
            byte block, byte[] uid, byte[] status, byte flag);
    public static native boolean Hf15693ReadOneBlockOnceWithoutUID(int fd, byte[] address,
            byte block, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693SartReadOneBlockLoopWithoutUID(int fd, byte[] address,
            byte block, byte[] status, byte flag);
    public static native boolean Hf15693ReadMultiBlockOnceWithUID(int fd, byte[] address,
            byte block, byte cnt, byte[] uid, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean Hf15693SartReadMultiBlockLoopWithUID(int fd, byte[] address,
            byte block, byte cnt, byte[] uid, byte[] status, byte flag);
    public static native boolean Hf15693ReadMultiBlockOnceWithoutUID(int fd, byte[] address,
            byte block, byte cnt, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693SartReadMultiBlockLoopWithoutUID(int fd, byte[] address,
            byte block, byte cnt, byte[] status, byte flag);
    public static native boolean Hf15693WriteOneBlockOnceWithUID(int fd, byte[] address,
            byte block, byte[] data, byte[] uid, byte[] payload, int[] length, byte[] status,
            byte flag);
    public static native boolean Hf15693SartWriteOneBlockLoopWithUID(int fd, byte[] address,
            byte block, byte[] data, byte[] uid, byte[] status, byte flag);
    public static native boolean Hf15693WriteOneBlockOnceWithoutUID(int fd, byte[] address,
            byte block, byte[] data, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693SartWriteOneBlockLoopWithoutUID(int fd, byte[] address,
            byte block, byte[] data, byte[] status, byte flag);
    public static native boolean Hf15693LockOneBlockOnceWithUID(int fd, byte[] address, byte block,
            byte[] uid, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693SartLockOneBlockLoopWithUID(int fd, byte[] address,
            byte block, byte[] uid, byte[] status, byte flag);
    public static native boolean Hf15693LockOneBlockOnceWithoutUID(int fd, byte[] address,
            byte block, byte[] payload, int[] length, byte[] status, byte flag);
    public static native boolean Hf15693SartLockOneBlockLoopWithoutUID(int fd, byte[] address,
            byte block, byte[] status, byte flag);

    // Results of running loops
    public static native boolean UhfGetResultFromInventoryLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetResultFromOneBankReadLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetResultFromTwoBankReadLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetResultFromReadLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfGetResultFromWriteLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfGetResultFromEraseLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfGetResultFromLockLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfGetResultFromKillLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag);
    public static native boolean UhfGetResultFromWriteSecureLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetResultFromReadUserSpecialLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetResultFromSuperWriteLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfGetResultFromSuperReadLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean UhfHfGetResultFromInventoryLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromInventoryLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromReadOneBlockLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromReadMultiBlockLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromWriteLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromReadCounterLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromEnablePrivacyLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromLoginLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromFindTagLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf14443AGetResultFromTransLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf15693GetResultFromInventoryLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf15693GetResultFromReadOneBlockLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf15693GetResultFromReadMultiBlockLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf15693GetResultFromWriteOneBlockLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
    public static native boolean Hf15693GetResultFromLockOneBlockLoop(int fd, byte[] payload,
            int[] length, byte[] status, byte flag);
}
