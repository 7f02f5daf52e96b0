package com.karvello.reader;

/**
 * The natives of one bridge library that the layer calls: those of com.kelpra.ModuleControl
 * (libKarvelloAPI2) or of com.sample.ModuleControl (libKarvello), same names, same arguments.
 * The classes of the bridge are loaded, and their library with them, only when a reader uses
 * that bridge.
 */
interface Natives {
    int UhfOpenPort(String path, byte flag);
    boolean UhfClosePort(int fd);
    void UhfInitSafeKey(byte[] key, byte[] initVector);
    boolean UhfOnlineRequest(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfGetPower(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfSetPower(int fd, byte[] address, byte power, byte[] status, byte flag);
    boolean UhfGetFrequency(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfGetRlmInfo(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfGetRegister(int fd, byte[] address, byte[] addrReg, byte[] lenReg, byte[] payload,
            int[] length, byte[] status, byte flag);
    boolean UhfSetRegister(int fd, byte[] address, byte[] addrReg, byte[] lenReg, byte[] valReg,
            byte[] status, byte flag);
    boolean UhfSaveRegister(int fd, byte[] address, byte[] status, byte flag);
    boolean UhfResetRegister(int fd, byte[] address, byte[] status, byte flag);
    boolean UhfEnterSleepMode(int fd, byte[] address, byte[] status, byte flag);
    boolean UhfStopOperation(int fd, byte[] address, byte[] status, byte flag);
    boolean UhfRequstFactoryReset(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfFactoryReset(int fd, byte[] address, byte[] RN32, byte[] status, byte flag);
    boolean UhfAntCheck(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfAntSet(int fd, byte[] address, byte ant, byte[] status, byte flag);
    boolean UhfGetRandom(int fd, byte[] address, byte option, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfAddSelect(int fd, byte[] address, byte bank, byte target_res, byte action, int ptr,
            byte len, byte[] mask, byte truncat_match, byte flagAB, byte selType, byte[] status,
            byte flag);
    boolean UhfDeleteSelect(int fd, byte[] address, byte selType, byte[] status, byte flag);
    boolean UhfInventorySingleTagOnce(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfStartInventoryLoop(int fd, byte[] address, byte mode, byte[] status, byte flag);
    boolean UhfGetResultFromInventoryLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfReadOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfReadOnceWithoutEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfWriteOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] data, byte[] uii, int uiiLen, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean UhfWriteOnceWithoutEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] data, byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfEraseOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfEraseOnceWithoutEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfLockOnceWithEpc(int fd, byte[] address, byte bank, byte config, byte[] uii,
            int uiiLen, byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfLockOnceWithoutEpc(int fd, byte[] address, byte bank, byte config, byte[] payload,
            int[] length, byte[] status, byte flag);
    boolean UhfKillOnceWithEpc(int fd, byte[] address, byte[] uii, int uiiLen,
            byte[] payload, int[] length, byte[] status, byte flag);
    boolean UhfKillOnceWithoutEpc(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean Hf14443AInventorySingleTagOnce(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
    boolean Hf15693InventorySingleTagOnce(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag);
}
