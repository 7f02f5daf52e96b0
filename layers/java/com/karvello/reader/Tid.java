package com.karvello.reader;

/**
 * What the first words of a tag's TID bank say about its chip: the allocation class, for class
 * E2 (GS1) the XTID, security and file flags, the mask designer (with its name from GS1's list)
 * and the model number, with XTID the extended header and the serial it announces; for classes
 * E0 and E3 the ISO/IEC 7816-6 manufacturer and the serial. Decoded by the C++ layer's codec in
 * libKarvelloReason. Immutable.
 *
 * <pre>
 * Tid t = Tid.decode("E2801105200000AB");
 * t.maskDesignerName();  // "Impinj"
 * t.model();             // 0x105
 * </pre>
 */
public final class Tid {
    private final int[] numbers;
    private final String className;
    private final String maskDesignerName;
    private final byte[] serial;

    private Tid(byte[] tid) {
        Object[] d = decodeNative(tid.clone());
        numbers = (int[]) d[0];
        className = (String) d[1];
        maskDesignerName = (String) d[2];
        serial = (byte[]) d[3];
    }

    /**
     * A TID in hex. IllegalArgumentException when it is not hex or holds less than its first
     * two words.
     */
    public static Tid decode(String hex) {
        return new Tid(Hex.parse(hex));
    }

    public static Tid decode(byte[] tid) {
        return new Tid(tid);
    }

    /** The first byte: 0xE0, 0xE2, 0xE3 ... */
    public int allocationClass() {
        return numbers[0];
    }

    /** "GS1 (EPCglobal)", "ISO/IEC 7816-6" ... */
    public String className() {
        return className;
    }

    /** Class E2: an extended TID header follows in word 2. */
    public boolean extended() {
        return numbers[1] != 0;
    }

    /** Class E2: the tag supports security commands. */
    public boolean security() {
        return numbers[2] != 0;
    }

    /** Class E2: the tag supports file commands. */
    public boolean file() {
        return numbers[3] != 0;
    }

    /** Class E2: the 9-bit mask designer ID. */
    public int maskDesigner() {
        return numbers[4];
    }

    /** The mask designer's name; empty when it is not in GS1's list. */
    public String maskDesignerName() {
        return maskDesignerName;
    }

    /** Class E2: the 12-bit model number. */
    public int model() {
        return numbers[5];
    }

    /** The XTID header word; -1 when the TID has none. */
    public int xtidHeader() {
        return numbers[6];
    }

    /** The serial number the TID holds; empty when none. */
    public byte[] serial() {
        return serial.clone();
    }

    /** Classes E0 and E3: the ISO/IEC 7816-6 manufacturer code. */
    public int manufacturer() {
        return numbers[7];
    }

    static {
        NativeReason.available();  // the codec lives in the layer's library
    }

    private static native Object[] decodeNative(byte[] tid);
}
