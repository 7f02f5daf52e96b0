package com.karvello.reader;

/** How a continuous inventory runs. Setters return this, for chaining. */
public final class InventoryOptions {
    int mode = 0x01;
    Layout layout;
    long absenceMillis = 2000;
    long summaryMillis;
    boolean keyByTid;

    /**
     * The loop's mode byte (UhfStartInventoryLoop); the module decides what it means. The
     * virtual module: 0x01 one tag a reply, 0x03 many tags a reply. With bit 1 set the replies
     * are read with the reader's layout counted (a count byte first).
     */
    public InventoryOptions mode(int mode) {
        this.mode = mode & 0xFF;
        return this;
    }

    /** The layout of a whole reply, instead of the reader's. */
    public InventoryOptions layout(Layout layout) {
        this.layout = layout;
        return this;
    }

    /** A tag not read for this long departs (default 2000 ms); 0: tags never depart. */
    public InventoryOptions absenceMillis(long millis) {
        this.absenceMillis = millis;
        return this;
    }

    /** A summary event per present tag this often; 0 (the default): none. */
    public InventoryOptions summaryMillis(long millis) {
        this.summaryMillis = millis;
        return this;
    }

    /** Tell tags apart by EPC and TID (the layout must name the TID), for duplicate EPCs. */
    public InventoryOptions keyByTid(boolean byTid) {
        this.keyByTid = byTid;
        return this;
    }
}
