package com.karvello.reader;

/**
 * What the tag tracker of a continuous inventory says about a tag: it arrived (its first read,
 * or its first read after it departed), it departed (not read for the absence time), or a
 * periodic summary while it is present. Times are milliseconds of the monotonic clock since the
 * inventory started.
 */
public final class TagEvent {
    /** What happened. */
    public enum Kind {
        ARRIVE,
        DEPART,
        SUMMARY
    }

    private final Kind kind;
    private final long time;
    private final Tag tag;
    private final long firstSeen;
    private final long lastSeen;
    private final long reads;
    private final float peakRssi;

    TagEvent(Kind kind, long time, Tag tag, long firstSeen, long lastSeen, long reads,
            float peakRssi) {
        this.kind = kind;
        this.time = time;
        this.tag = tag;
        this.firstSeen = firstSeen;
        this.lastSeen = lastSeen;
        this.reads = reads;
        this.peakRssi = peakRssi;
    }

    public Kind kind() {
        return kind;
    }

    /** When: the read (arrive), the last read plus the absence time (depart), the poll. */
    public long time() {
        return time;
    }

    /** The tag's last read. */
    public Tag tag() {
        return tag;
    }

    /** The first read since it arrived. */
    public long firstSeen() {
        return firstSeen;
    }

    public long lastSeen() {
        return lastSeen;
    }

    /** Reads since it arrived. */
    public long reads() {
        return reads;
    }

    /** The highest RSSI since it arrived; NaN when its reads carry none. */
    public float peakRssi() {
        return peakRssi;
    }

    @Override
    public String toString() {
        return kind.name().toLowerCase(java.util.Locale.ROOT) + " " + tag.epcHex() + " at " + time
                + " ms (" + reads + " reads)";
    }
}
