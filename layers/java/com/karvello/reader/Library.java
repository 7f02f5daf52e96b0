package com.karvello.reader;

/**
 * The bridge library a reader calls through: the layer adds no native of its own to either.
 */
public enum Library {
    /** com.kelpra.ModuleControl, whose natives are in libKarvelloAPI2: every command. */
    API,
    /**
     * com.sample.ModuleControl, whose natives are in libKarvello (next to libKarvelloAPI2): the
     * UHF reader commands, no HF ones.
     */
    SAMPLE;

    Natives natives() {
        return this == API ? new KelpraNatives() : new SampleNatives();
    }

    /** The bridge's native library by its plain name, as System.loadLibrary takes it. */
    String libraryName() {
        return this == API ? "KarvelloAPI2" : "Karvello";
    }
}
