package com.karvello.reader;

import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Per-tag state of a continuous inventory and the events it makes: arrive, depart after the
 * absence time, and summaries. The tags are kept in the order of their last read, so that the
 * departures are found at the head. Not thread-safe: the inventory's thread owns it.
 */
final class TagTracker {
    private static final class State {
        Tag last;
        long first;
        long lastSeen;
        long reads;
        float peak = Float.NaN;
    }

    private final long absence;
    private final long summaryEvery;
    private final boolean byTid;
    // In access order: a read moves its tag to the tail.
    private final LinkedHashMap<String, State> tags =
            new LinkedHashMap<String, State>(16, 0.75f, true);
    private long nextSummary;

    TagTracker(long absenceMillis, long summaryMillis, boolean byTid) {
        this.absence = absenceMillis;
        this.summaryEvery = summaryMillis;
        this.byTid = byTid;
        this.nextSummary = summaryMillis;
    }

    /** Takes one read at {@code now}; raw reads are not a tag's and are left alone. */
    void add(Tag read, long now, List<TagEvent> out) {
        if (read.isRaw()) return;
        String key = byTid ? read.epcHex() + "/" + Hex.of(read.tid()) : read.epcHex();
        State s = tags.get(key);  // moves it to the tail
        if (s != null && absence > 0 && s.lastSeen + absence <= now) {
            out.add(event(TagEvent.Kind.DEPART, s.lastSeen + absence, s));
            tags.remove(key);
            s = null;
        }
        boolean arrived = s == null;
        if (arrived) {
            s = new State();
            s.first = now;
            tags.put(key, s);
        }
        s.last = read;
        s.lastSeen = now;
        s.reads++;
        if (read.hasRssi() && (Float.isNaN(s.peak) || read.rssi() > s.peak)) s.peak = read.rssi();
        if (arrived) out.add(event(TagEvent.Kind.ARRIVE, now, s));
    }

    /** The departures and summaries due at {@code now}. */
    void poll(long now, List<TagEvent> out) {
        if (absence > 0) {
            for (Iterator<State> it = tags.values().iterator(); it.hasNext();) {
                State s = it.next();
                if (s.lastSeen + absence > now) break;
                out.add(event(TagEvent.Kind.DEPART, s.lastSeen + absence, s));
                it.remove();
            }
        }
        if (summaryEvery > 0 && now >= nextSummary) {
            for (Map.Entry<String, State> e : tags.entrySet()) {
                out.add(event(TagEvent.Kind.SUMMARY, now, e.getValue()));
            }
            nextSummary = (now / summaryEvery + 1) * summaryEvery;
        }
    }

    int size() {
        return tags.size();
    }

    private static TagEvent event(TagEvent.Kind kind, long at, State s) {
        return new TagEvent(kind, at, s.last, s.first, s.lastSeen, s.reads, s.peak);
    }
}
