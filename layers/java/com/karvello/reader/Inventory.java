package com.karvello.reader;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A continuous inventory: the module's inventory loop, and a thread of its own that collects
 * one reply after another, splits it into reads with the layout, feeds them to a tag tracker
 * and hands reads and events to the listener. Started by {@link Reader#startInventory}.
 *
 * <p>{@link #stop()} may be called from any thread, also from the listener. The thread takes
 * the reply it is waiting for (at most the loop's time limit, 2 s, when the module sends
 * nothing), stops the module's loop (the stop drains what the module still sends), calls
 * {@link InventoryListener#onStopped} and ends. A listener method that throws stops it the same
 * way: the exception goes to {@link InventoryListener#onError} and {@link
 * InventoryListener#onStopped} as the cause of a ReaderException with reason
 * {@link Reason#LISTENER}; it never reaches the thread's uncaught-exception handler.
 */
public final class Inventory {
    private static final int MAX_DATA_FIELD = 1017;
    // Without a reason a dead line cannot be told from silence: this many failed replies in a
    // row end the inventory then.
    private static final int FAILURES_WITHOUT_REASON = 10;

    private final Reader reader;
    private final Layout layout;
    private final TagTracker tracker;
    private final InventoryListener listener;
    private final Thread thread;
    private final long origin = System.nanoTime();
    private final CountDownLatch ended = new CountDownLatch(1);
    private volatile boolean stopRequested;

    Inventory(Reader reader, Layout layout, InventoryOptions options, InventoryListener listener) {
        this.reader = reader;
        this.layout = layout;
        this.tracker =
                new TagTracker(options.absenceMillis, options.summaryMillis, options.keyByTid);
        this.listener = listener;
        this.thread = new Thread(new Runnable() {
            @Override
            public void run() {
                Inventory.this.run();
            }
        }, "karvello-inventory");
        this.thread.setDaemon(true);
    }

    void start() {
        thread.start();
    }

    /**
     * Stops the inventory and, unless called on its own thread (from the listener), waits until
     * it has ended: the module's loop is stopped and the listener has had its last call. An
     * interrupt does not cut the wait short; it is kept for the caller.
     */
    public void stop() {
        stopRequested = true;
        if (Thread.currentThread() == thread) return;
        boolean interrupted = false;
        while (true) {
            try {
                ended.await();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    /** Waits until the inventory has ended, at most {@code millis}; whether it has. */
    public boolean awaitEnd(long millis) throws InterruptedException {
        return ended.await(millis, TimeUnit.MILLISECONDS);
    }

    public boolean isRunning() {
        return ended.getCount() > 0;
    }

    /** Milliseconds of the monotonic clock since the inventory started. */
    private long now() {
        return (System.nanoTime() - origin) / 1_000_000L;
    }

    private void run() {
        byte[] payload = new byte[MAX_DATA_FIELD];
        int[] length = new int[1];
        byte[] status = new byte[1];
        List<TagEvent> events = new ArrayList<TagEvent>();
        ReaderException cause = null;
        int failuresInRow = 0;
        String calling = null;  // the listener method being called, for its exceptions
        try {
            while (!stopRequested) {
                boolean ok = reader.collect(payload, length, status);
                ReaderException failure =
                        ok ? null : ReaderException.last("UhfGetResultFromInventoryLoop", status);
                long now = now();
                if (ok) {
                    for (Tag read : layout.split(payload, Math.min(length[0], payload.length))) {
                        calling = "onRead";
                        listener.onRead(read);
                        calling = null;
                        tracker.add(read, now, events);
                    }
                }
                // A reply with another status (the virtual module's "no tag") names no tag.
                if (failure != null && !failure.answered()) {
                    failuresInRow++;
                    if (ends(failure, failuresInRow)) {
                        cause = failure;
                        break;
                    }
                    calling = "onError";
                    listener.onError(failure);
                    calling = null;
                } else {
                    failuresInRow = 0;
                }
                tracker.poll(now, events);
                calling = "onEvent";
                for (TagEvent e : events) listener.onEvent(e);
                events.clear();
                calling = null;
            }
        } catch (Throwable t) {
            // A listener that threw (or, calling null, the layer itself): to onError (unless
            // onError itself threw), then the end.
            cause = ReaderException.listener(calling, t);
            if (!"onError".equals(calling)) {
                try {
                    listener.onError(cause);
                } catch (Throwable again) {
                    cause.addSuppressed(again);
                }
            }
            if (t instanceof VirtualMachineError) throw (VirtualMachineError) t;
        } finally {
            try {
                reader.endInventory();
                listener.onStopped(cause);
            } catch (RuntimeException e) {
                // Nothing is left to tell: the error output (logcat on Android) says it, and
                // the thread ends as it would have.
                System.err.println("karvello-inventory: InventoryListener.onStopped threw " + e);
                e.printStackTrace();
            } finally {
                ended.countDown();
            }
        }
    }

    // A line that hung up or a descriptor that is gone will not bring another reply.
    private static boolean ends(ReaderException failure, int failuresInRow) {
        Reason r = failure.reason();
        if (r == null) return failuresInRow >= FAILURES_WITHOUT_REASON;
        return r == Reason.HANGUP || r == Reason.ARGUMENT;
    }
}
