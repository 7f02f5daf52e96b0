package com.karvello.reader;

import java.util.Arrays;

/**
 * One read of a tag: its EPC (or ISO UII), PC word, and what else the layout names (TID, RSSI,
 * antenna). A reply that did not fit the layout gives a raw read: {@link #isRaw()}, with the
 * whole data field in {@link #raw()} and the reason in {@link #problem()}. Immutable.
 */
public final class Tag {
    private static final byte[] NONE = new byte[0];

    private final byte[] epc;
    private final byte[] tid;
    private final int pc;
    private final float rssi;
    private final int antenna;
    private final byte[] raw;
    private final String problem;

    Tag(byte[] epc, byte[] tid, int pc, float rssi, int antenna) {
        this.epc = epc;
        this.tid = tid;
        this.pc = pc;
        this.rssi = rssi;
        this.antenna = antenna;
        this.raw = NONE;
        this.problem = null;
    }

    private Tag(byte[] raw, String problem) {
        this.epc = NONE;
        this.tid = NONE;
        this.pc = 0;
        this.rssi = Float.NaN;
        this.antenna = -1;
        this.raw = raw;
        this.problem = problem;
    }

    static Tag raw(byte[] field, String problem) {
        return new Tag(field, problem);
    }

    /** The EPC (or ISO UII when the PC's toggle bit is set); empty for a raw read. */
    public byte[] epc() {
        return epc.clone();
    }

    /** The EPC as upper-case hex, e.g. "3074257BF7194E4000001A85". */
    public String epcHex() {
        return Hex.of(epc);
    }

    public int pc() {
        return pc;
    }

    /** The TID bytes when the layout has a tid field; else empty. */
    public byte[] tid() {
        return tid.clone();
    }

    public boolean hasRssi() {
        return !Float.isNaN(rssi);
    }

    /** The RSSI in dBm; NaN when the layout has none. */
    public float rssi() {
        return rssi;
    }

    public boolean hasAntenna() {
        return antenna >= 0;
    }

    /** The antenna port; -1 when the layout has none. */
    public int antenna() {
        return antenna;
    }

    public boolean isRaw() {
        return problem != null;
    }

    /** For a raw read: the whole data field. */
    public byte[] raw() {
        return raw.clone();
    }

    /** For a raw read: why the data field did not fit the layout; else null. */
    public String problem() {
        return problem;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof Tag)) return false;
        Tag t = (Tag) o;
        return pc == t.pc && antenna == t.antenna && Float.compare(rssi, t.rssi) == 0
                && Arrays.equals(epc, t.epc) && Arrays.equals(tid, t.tid)
                && Arrays.equals(raw, t.raw);
    }

    @Override
    public int hashCode() {
        return 31 * Arrays.hashCode(epc) + Arrays.hashCode(tid);
    }

    @Override
    public String toString() {
        if (isRaw()) return "raw " + Hex.of(raw) + " (" + problem + ")";
        StringBuilder s = new StringBuilder(epcHex());
        if (tid.length > 0) s.append(" tid ").append(Hex.of(tid));
        if (hasRssi()) s.append(' ').append(rssi).append(" dBm");
        if (hasAntenna()) s.append(" antenna ").append(antenna);
        return s.toString();
    }
}
