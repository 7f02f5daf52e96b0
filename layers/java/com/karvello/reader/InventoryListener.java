package com.karvello.reader;

/**
 * What a continuous inventory delivers, on its own thread, one call at a time. Implement the
 * methods wanted; a method may call {@link Inventory#stop()} (the inventory then ends after it
 * returns) but no other method of the reader. An exception (or error) thrown here stops the
 * inventory: {@link #onError} and then {@link #onStopped} get a ReaderException with reason
 * {@link Reason#LISTENER} whose cause is what was thrown. Nothing reaches the thread's
 * uncaught-exception handler (which would end an Android app); an exception thrown by
 * onStopped itself goes to the error output (logcat).
 */
public interface InventoryListener {
    /** Every read, in order, before the events it causes. */
    default void onRead(Tag read) {}

    /** Arrivals, departures and summaries. */
    default void onEvent(TagEvent event) {}

    /**
     * A reply that did not come (no reply within the time limit, a corrupt one): the inventory
     * goes on. Also a listener method that threw (reason {@link Reason#LISTENER}, the exception
     * as the cause): the inventory then stops.
     */
    default void onError(ReaderException error) {}

    /**
     * The inventory has ended and the module's loop is stopped: {@code cause} is null when it
     * was stopped (or its reader closed), else what ended it: the failure of the line (reason
     * {@link Reason#HANGUP}: it hung up) or a listener method that threw (reason
     * {@link Reason#LISTENER}, with the exception as the cause). Called once, last.
     */
    default void onStopped(ReaderException cause) {}
}
