package com.karvello.reader;

import com.kelpra.ModuleControl;

/**
 * The natives of libKarvelloAPI2, through com.kelpra.ModuleControl. Written by
 * layers/java/natives.cmake from the methods of Natives: edit Natives.java, then build the target
 * karvello_reader_java_natives.
 */
final class KelpraNatives implements Natives {
    @Override
    public int UhfOpenPort(String path, byte flag) {
        return ModuleControl.UhfOpenPort(path, flag);
    }

    @Override
    public boolean UhfClosePort(int fd) {
        return ModuleControl.UhfClosePort(fd);
    }

    @Override
    public void UhfInitSafeKey(byte[] key, byte[] initVector) {
        ModuleControl.UhfInitSafeKey(key, initVector);
    }

    @Override
    public boolean UhfOnlineRequest(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfOnlineRequest(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfGetPower(int fd, byte[] address, byte[] payload, int[] length, byte[] status,
            byte flag) {
        return ModuleControl.UhfGetPower(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfSetPower(int fd, byte[] address, byte power, byte[] status, byte flag) {
        return ModuleControl.UhfSetPower(fd, address, power, status, flag);
    }

    @Override
    public boolean UhfGetFrequency(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfGetFrequency(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfGetRlmInfo(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfGetRlmInfo(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfGetRegister(int fd, byte[] address, byte[] addrReg, byte[] lenReg,
            byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfGetRegister(fd, address, addrReg, lenReg, payload, length, status,
                flag);
    }

    @Override
    public boolean UhfSetRegister(int fd, byte[] address, byte[] addrReg, byte[] lenReg,
            byte[] valReg, byte[] status, byte flag) {
        return ModuleControl.UhfSetRegister(fd, address, addrReg, lenReg, valReg, status, flag);
    }

    @Override
    public boolean UhfSaveRegister(int fd, byte[] address, byte[] status, byte flag) {
        return ModuleControl.UhfSaveRegister(fd, address, status, flag);
    }

    @Override
    public boolean UhfResetRegister(int fd, byte[] address, byte[] status, byte flag) {
        return ModuleControl.UhfResetRegister(fd, address, status, flag);
    }

    @Override
    public boolean UhfEnterSleepMode(int fd, byte[] address, byte[] status, byte flag) {
        return ModuleControl.UhfEnterSleepMode(fd, address, status, flag);
    }

    @Override
    public boolean UhfStopOperation(int fd, byte[] address, byte[] status, byte flag) {
        return ModuleControl.UhfStopOperation(fd, address, status, flag);
    }

    @Override
    public boolean UhfRequstFactoryReset(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfRequstFactoryReset(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfFactoryReset(int fd, byte[] address, byte[] RN32, byte[] status, byte flag) {
        return ModuleControl.UhfFactoryReset(fd, address, RN32, status, flag);
    }

    @Override
    public boolean UhfAntCheck(int fd, byte[] address, byte[] payload, int[] length, byte[] status,
            byte flag) {
        return ModuleControl.UhfAntCheck(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfAntSet(int fd, byte[] address, byte ant, byte[] status, byte flag) {
        return ModuleControl.UhfAntSet(fd, address, ant, status, flag);
    }

    @Override
    public boolean UhfGetRandom(int fd, byte[] address, byte option, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfGetRandom(fd, address, option, payload, length, status, flag);
    }

    @Override
    public boolean UhfAddSelect(int fd, byte[] address, byte bank, byte target_res, byte action,
            int ptr, byte len, byte[] mask, byte truncat_match, byte flagAB, byte selType,
            byte[] status, byte flag) {
        return ModuleControl.UhfAddSelect(fd, address, bank, target_res, action, ptr, len, mask,
                truncat_match, flagAB, selType, status, flag);
    }

    @Override
    public boolean UhfDeleteSelect(int fd, byte[] address, byte selType, byte[] status, byte flag) {
        return ModuleControl.UhfDeleteSelect(fd, address, selType, status, flag);
    }

    @Override
    public boolean UhfInventorySingleTagOnce(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfInventorySingleTagOnce(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean UhfStartInventoryLoop(int fd, byte[] address, byte mode, byte[] status,
            byte flag) {
        return ModuleControl.UhfStartInventoryLoop(fd, address, mode, status, flag);
    }

    @Override
    public boolean UhfGetResultFromInventoryLoop(int fd, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfGetResultFromInventoryLoop(fd, payload, length, status, flag);
    }

    @Override
    public boolean UhfReadOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfReadOnceWithEpc(fd, address, bank, ptr, cnt, uii, uiiLen, payload,
                length, status, flag);
    }

    @Override
    public boolean UhfReadOnceWithoutEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfReadOnceWithoutEpc(fd, address, bank, ptr, cnt, payload, length,
                status, flag);
    }

    @Override
    public boolean UhfWriteOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] data, byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status,
            byte flag) {
        return ModuleControl.UhfWriteOnceWithEpc(fd, address, bank, ptr, cnt, data, uii, uiiLen,
                payload, length, status, flag);
    }

    @Override
    public boolean UhfWriteOnceWithoutEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] data, byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfWriteOnceWithoutEpc(fd, address, bank, ptr, cnt, data, payload,
                length, status, flag);
    }

    @Override
    public boolean UhfEraseOnceWithEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] uii, int uiiLen, byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfEraseOnceWithEpc(fd, address, bank, ptr, cnt, uii, uiiLen, payload,
                length, status, flag);
    }

    @Override
    public boolean UhfEraseOnceWithoutEpc(int fd, byte[] address, byte bank, byte[] ptr, byte[] cnt,
            byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfEraseOnceWithoutEpc(fd, address, bank, ptr, cnt, payload, length,
                status, flag);
    }

    @Override
    public boolean UhfLockOnceWithEpc(int fd, byte[] address, byte bank, byte config, byte[] uii,
            int uiiLen, byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfLockOnceWithEpc(fd, address, bank, config, uii, uiiLen, payload,
                length, status, flag);
    }

    @Override
    public boolean UhfLockOnceWithoutEpc(int fd, byte[] address, byte bank, byte config,
            byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfLockOnceWithoutEpc(fd, address, bank, config, payload, length,
                status, flag);
    }

    @Override
    public boolean UhfKillOnceWithEpc(int fd, byte[] address, byte[] uii, int uiiLen,
            byte[] payload, int[] length, byte[] status, byte flag) {
        return ModuleControl.UhfKillOnceWithEpc(fd, address, uii, uiiLen, payload, length, status,
                flag);
    }

    @Override
    public boolean UhfKillOnceWithoutEpc(int fd, byte[] address, byte[] payload, int[] length,
            byte[] status, byte flag) {
        return ModuleControl.UhfKillOnceWithoutEpc(fd, address, payload, length, status, flag);
    }

    @Override
    public boolean Hf14443AInventorySingleTagOnce(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag) {
        return ModuleControl.Hf14443AInventorySingleTagOnce(fd, address, payload, length, status,
                flag);
    }

    @Override
    public boolean Hf15693InventorySingleTagOnce(int fd, byte[] address, byte[] payload,
            int[] length, byte[] status, byte flag) {
        return ModuleControl.Hf15693InventorySingleTagOnce(fd, address, payload, length, status,
                flag);
    }
}
