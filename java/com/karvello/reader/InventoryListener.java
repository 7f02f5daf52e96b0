package com.karvello.reader;

/**
 * What a continuous inventory delivers, on its own thread, one call at a time. Implement the
 * methods wanted; a method may call {@link Inventory#stop()} (the inventory then ends after it
 * returns) but no other method of the reader. An exception thrown here stops the inventory and
 * goes to the thread's uncaught-exception handler.
 */
public interface InventoryListener {
    /** Every read, in order, before the events it causes. */
    default void onRead(Tag read) {}

    /** Arrivals, departures and summaries. */
    default void onEvent(TagEvent event) {}

    /**
     * A reply that did not come (no reply within the time limit, a corrupt one): the inventory
     * goes on.
     */
    default void onError(ReaderException error) {}

    /**
     * The inventory has ended and the module's loop is stopped: {@code cause} is null when it
     * was stopped (or its reader closed), else the failure that ended it (the line hung up).
     * Called once, last.
     */
    default void onStopped(ReaderException cause) {}
}
