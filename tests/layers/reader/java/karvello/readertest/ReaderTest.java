package karvello.readertest;

import static org.junit.jupiter.api.Assertions.*;

import com.karvello.reader.Inventory;
import com.karvello.reader.InventoryListener;
import com.karvello.reader.InventoryOptions;
import com.karvello.reader.Layout;
import com.karvello.reader.Library;
import com.karvello.reader.Reader;
import com.karvello.reader.ReaderException;
import com.karvello.reader.ReaderOptions;
import com.karvello.reader.Reason;
import com.karvello.reader.Tag;
import com.karvello.reader.TagEvent;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The Java layer against the virtual module, through either bridge library. */
class ReaderTest {
    static final String EPC_A = "3074257BF7194E4000001A85";
    static final String EPC_B = "E2801160600002054F5A1C01";
    static final String EPC_C = "300833B2DDD9014000000001";
    static final byte[] KEY = bytes("0123456789ABCDEFFEDCBA9876543210");
    static final byte[] IV = bytes("000102030405060708090A0B0C0D0E0F");
    // Long enough for what is merely waited for; nothing here measures time.
    static final long PATIENCE_MS = 20_000;

    private FieldSim sim;
    private Reader reader;

    @BeforeEach
    void start() {
        sim = new FieldSim();
        sim.setKey(KEY, IV);
        sim.setLoopPeriod(5);
        for (String epc : new String[] {EPC_A, EPC_B, EPC_C}) sim.place(bytes(epc));
    }

    @AfterEach
    void stop() {
        if (reader != null) reader.close();
        sim.close();
    }

    static Stream<Arguments> channels() {
        return Stream.of(Arguments.of(Library.API, false), Arguments.of(Library.SAMPLE, false),
                Arguments.of(Library.API, true), Arguments.of(Library.SAMPLE, true));
    }

    private Reader open(Library library, boolean secure) throws ReaderException {
        ReaderOptions o = new ReaderOptions().library(library);
        if (secure) {
            sim.setKey(KEY, IV);
            o.secure(KEY, IV);
        }
        reader = Reader.open(sim.devicePath(), o);
        return reader;
    }

    // ---- Typed calls and failures ---------------------------------------------------------

    @ParameterizedTest
    @MethodSource("channels")
    void typedCallsReachTheModule(Library library, boolean secure) throws Exception {
        open(library, secure);
        reader.setPower(27);
        assertEquals(27, reader.getPower());
        assertEquals(27, sim.power());

        byte[] words = bytes("12345678");
        byte[] answer = reader.writeMemory(Reader.BANK_USER, 2, words, bytes(EPC_B));
        assertEquals("0E3000" + EPC_B, hex(answer), "the module answers the tag's record");
        assertArrayEquals(words, reader.readMemory(Reader.BANK_USER, 2, 2, bytes(EPC_B)));

        List<Tag> once = reader.inventoryOnce();
        assertEquals(1, once.size());
        assertEquals(EPC_A, once.get(0).epcHex());
        assertEquals(0x3000, once.get(0).pc());
    }

    @ParameterizedTest
    @EnumSource(Library.class)
    void failuresCarryTheStatusByteAndTheReason(Library library) throws Exception {
        open(library, false);
        ReaderException refused = assertThrows(ReaderException.class,
                () -> reader.readMemory(Reader.BANK_USER, 500, 1, null));
        assertEquals(0x03, refused.status());
        assertEquals(Reason.STATUS, refused.reason());
        assertTrue(refused.answered());
        assertEquals("UhfReadOnceWithoutEpc", refused.command());
        assertTrue(refused.getMessage().contains("status 0x03"), refused.getMessage());

        sim.dropNextReply();
        ReaderException silent = assertThrows(ReaderException.class, reader::getPower);
        assertEquals(ReaderException.NO_REPLY, silent.status());
        assertEquals(Reason.SILENT, silent.reason());
        assertFalse(silent.answered());
        assertTrue(silent.getMessage().startsWith("UhfGetPower: no reply"), silent.getMessage());

        ReaderException missing = assertThrows(ReaderException.class,
                () -> Reader.open("/nonexistent/ttyKARVELLO", new ReaderOptions().library(library)));
        assertEquals(Reason.OPEN, missing.reason());
        assertEquals(2, missing.errno(), "ENOENT");
        assertEquals("No such file or directory", missing.errnoText());
        assertEquals("/nonexistent/ttyKARVELLO", missing.path());
        assertEquals("UhfOpenPort: /nonexistent/ttyKARVELLO: the port could not be opened: No such "
                + "file or directory (errno 2); check the device name (ls /dev/ttyS* /dev/ttyUSB* "
                + "/dev/ttyACM*)", missing.getMessage());

        assertEquals(27, setAndGet(27), "the reader works on after its failures");
    }

    /** Paths that the C API opens without complaint but are no reader: refused unopened. */
    @Test
    void pathsThatAreNoSerialPortAreRefused(@TempDir Path dir) throws Exception {
        Path file = dir.resolve("hostname");
        Files.write(file, "reader\n".getBytes(StandardCharsets.US_ASCII));
        String[][] cases = {
            {file.toString(), "it is a regular file, not a serial device; it was not opened and "
                    + "is unchanged"},
            {dir.toString(), "it is a directory, not a serial device"},
            {"/dev/null", "it is a character device but not a serial port or terminal"},
        };
        for (String[] c : cases) {
            ReaderException e = assertThrows(ReaderException.class, () -> Reader.open(c[0]));
            assertEquals(Reason.NOT_SERIAL, e.reason(), c[0]);
            assertEquals(c[0], e.path());
            assertTrue(e.getMessage().startsWith("Reader.open: refusing " + c[0] + ": " + c[1]),
                    e.getMessage());
        }
        assertEquals("reader\n", new String(Files.readAllBytes(file), StandardCharsets.US_ASCII));
    }

    /** The reason texts are the C++ layer's: none of the C API's cells, flags or "see errno". */
    @Test
    void reasonsReadInTheLayersWords() {
        for (Reason r : Reason.values()) {
            if (r == Reason.UNKNOWN) continue;  // a code of a newer library
            String t = r.text();
            assertFalse(t.isEmpty(), r.name());
            for (String leak : new String[] {"status cell", "see errno", "FLAG_", "unknown"}) {
                assertFalse(t.contains(leak), r + ": " + t);
            }
        }
        assertEquals("the module refused the command", Reason.STATUS.text());
    }

    private int setAndGet(int power) throws ReaderException {
        reader.setPower(power);
        return reader.getPower();
    }

    @Test
    void misuseIsRefusedBeforeAnythingIsSent() throws Exception {
        open(Library.SAMPLE, false);
        assertThrows(UnsupportedOperationException.class, reader::iso14443aInventory);
        assertThrows(IllegalArgumentException.class,
                () -> reader.writeMemory(Reader.BANK_USER, 0, new byte[3], null));
        assertThrows(IllegalArgumentException.class,
                () -> reader.addSelect(0, Reader.BANK_EPC, 32, new byte[1], 9, 0, 0, 0, 0));
        assertThrows(IllegalArgumentException.class, () -> new ReaderOptions().speed(38400));
        reader.close();
        IllegalStateException closed = assertThrows(IllegalStateException.class,
                reader::getPower);
        assertTrue(closed.getMessage().contains("closed"));
    }

    // ---- Continuous inventory -------------------------------------------------------------

    /** Collects what an inventory delivers, and checks that nothing comes after onStopped. */
    static class Recorder implements InventoryListener {
        final BlockingQueue<String> events = new LinkedBlockingQueue<String>();
        final AtomicInteger reads = new AtomicInteger();
        final AtomicInteger stops = new AtomicInteger();
        final AtomicReference<String> late = new AtomicReference<String>();
        final AtomicReference<ReaderException> cause = new AtomicReference<ReaderException>();
        final CountDownLatch flowing = new CountDownLatch(50);

        @Override
        public void onRead(Tag read) {
            if (stops.get() > 0) late.set("read after onStopped");
            reads.incrementAndGet();
            flowing.countDown();
        }

        @Override
        public void onEvent(TagEvent e) {
            if (stops.get() > 0) late.set("event after onStopped");
            events.add(e.kind() + " " + e.tag().epcHex());
        }

        @Override
        public void onStopped(ReaderException why) {
            cause.set(why);
            stops.incrementAndGet();
        }

        /** Takes events until {@code want} comes; the ones before it. */
        List<String> until(String want) throws InterruptedException {
            List<String> before = new ArrayList<String>();
            while (true) {
                String e = events.poll(PATIENCE_MS, TimeUnit.MILLISECONDS);
                assertNotNull(e, "no \"" + want + "\" after " + before);
                if (e.equals(want)) return before;
                before.add(e);
            }
        }

        void awaitFlowing() throws InterruptedException {
            assertTrue(flowing.await(PATIENCE_MS, TimeUnit.MILLISECONDS), "reads are not flowing");
        }
    }

    @ParameterizedTest
    @MethodSource("channels")
    void tagsArriveAndDepart(Library library, boolean secure) throws Exception {
        sim.setReport(true);
        ReaderOptions o = new ReaderOptions().library(library)
                .layout(Layout.parse("len pc epc rssi antenna"));
        if (secure) o.secure(KEY, IV);
        reader = Reader.open(sim.devicePath(), o);
        Recorder r = new Recorder();
        Inventory inventory = reader.startInventory(
                new InventoryOptions().absenceMillis(1500), r);

        Set<String> arrived = new HashSet<String>();
        for (int i = 0; i < 3; i++) arrived.add(r.events.poll(PATIENCE_MS, TimeUnit.MILLISECONDS));
        assertEquals(new HashSet<String>(Arrays.asList(
                "ARRIVE " + EPC_A, "ARRIVE " + EPC_B, "ARRIVE " + EPC_C)), arrived);

        assertTrue(sim.remove(bytes(EPC_B)));
        assertEquals(new ArrayList<String>(), r.until("DEPART " + EPC_B),
                "only B departs, and nothing else happens meanwhile");
        sim.place(bytes(EPC_B));
        assertEquals(new ArrayList<String>(), r.until("ARRIVE " + EPC_B));

        inventory.stop();
        assertFalse(inventory.isRunning());
        assertNull(r.cause.get());
        assertEquals(27, setAndGet(27), "the module's loop has ended: commands work again");
    }

    @Test
    void readsCarryWhatTheLayoutNames() throws Exception {
        sim.setReport(true);
        reader = Reader.open(sim.devicePath(),
                new ReaderOptions().layout(Layout.parse("len pc epc rssi antenna")));
        final BlockingQueue<Tag> reads = new LinkedBlockingQueue<Tag>();
        Inventory inventory = reader.startInventory(new InventoryOptions().mode(0x03),
                new InventoryListener() {
                    @Override
                    public void onRead(Tag read) {
                        reads.add(read);
                    }
                });
        Tag first = reads.poll(PATIENCE_MS, TimeUnit.MILLISECONDS);
        inventory.stop();
        assertNotNull(first);
        assertFalse(first.isRaw(), first.toString());
        assertEquals(EPC_A, first.epcHex());
        assertEquals(-60.0f, first.rssi());
        assertEquals(1, first.antenna());
    }

    @ParameterizedTest
    @MethodSource("channels")
    void stopFromAnotherThreadWhileReadsFlow(Library library, boolean secure) throws Exception {
        open(library, secure);
        sim.setLoopPeriod(0);  // back to back
        Recorder r = new Recorder();
        final Inventory inventory = reader.startInventory(new InventoryOptions(), r);
        r.awaitFlowing();
        Thread stopper = new Thread(inventory::stop, "stopper");
        stopper.start();
        stopper.join(PATIENCE_MS);
        assertFalse(stopper.isAlive(), "stop() returned");
        assertFalse(inventory.isRunning());
        assertEquals(1, r.stops.get());
        assertNull(r.cause.get());
        assertNull(r.late.get());
        inventory.stop();  // again: nothing more
        assertEquals(1, r.stops.get());
        assertEquals(27, setAndGet(27), "the module's loop has ended and its frames are drained");
    }

    @Test
    void theListenerMayStopItsInventory() throws Exception {
        open(Library.API, false);
        final AtomicReference<Inventory> self = new AtomicReference<Inventory>();
        final AtomicInteger reads = new AtomicInteger();
        final CountDownLatch started = new CountDownLatch(1);
        Inventory inventory = reader.startInventory(new InventoryOptions(),
                new InventoryListener() {
                    @Override
                    public void onRead(Tag read) {
                        try {
                            started.await();
                        } catch (InterruptedException e) {
                            Thread.currentThread().interrupt();
                        }
                        if (reads.incrementAndGet() == 10) self.get().stop();
                    }
                });
        self.set(inventory);
        started.countDown();
        assertTrue(inventory.awaitEnd(PATIENCE_MS));
        assertEquals(10, reads.get(), "no read after the stop");
        assertEquals(27, setAndGet(27));
    }

    @ParameterizedTest
    @MethodSource("channels")
    void closeDuringALoop(Library library, boolean secure) throws Exception {
        open(library, secure);
        Recorder r = new Recorder();
        Inventory inventory = reader.startInventory(new InventoryOptions(), r);
        r.awaitFlowing();
        assertThrows(IllegalStateException.class, reader::getPower,
                "commands wait for the inventory to end");
        reader.close();
        assertFalse(inventory.isRunning(), "close() returns once the inventory has ended");
        assertEquals(1, r.stops.get());
        assertNull(r.late.get());
        assertFalse(reader.isOpen());
        assertThrows(IllegalStateException.class, reader::getPower);

        open(library, secure);  // the module's loop was stopped before the port closed
        assertEquals(27, setAndGet(27));
    }

    @Test
    void aLineThatHangsUpEndsTheInventory() throws Exception {
        open(Library.API, false);
        final List<ReaderException> errors = new java.util.concurrent.CopyOnWriteArrayList<>();
        Recorder r = new Recorder() {
            @Override
            public void onError(ReaderException e) {
                errors.add(e);
            }
        };
        Inventory inventory = reader.startInventory(new InventoryOptions(), r);
        r.awaitFlowing();
        sim.hangUp();
        assertTrue(inventory.awaitEnd(PATIENCE_MS));
        assertNotNull(r.cause.get());
        assertEquals(Reason.HANGUP, r.cause.get().reason());
        assertTrue(r.cause.get().getMessage().contains("the line hung up"),
                r.cause.get().getMessage());
        assertEquals(new ArrayList<ReaderException>(), errors, "it ends at once, no retries");
        assertEquals(1, r.stops.get());
    }

    /** Where a listener throws, and what it throws there. */
    static Stream<Arguments> throwingListeners() {
        return Stream.of(Arguments.of("onRead", new IllegalStateException("bad read")),
                Arguments.of("onEvent", new NullPointerException("no tag")),
                Arguments.of("onEvent", new AssertionError("a test's assertion")));
    }

    /**
     * A listener that throws stops its inventory: the exception goes to onError and onStopped
     * as the cause, never to the thread's uncaught-exception handler (which ends an Android
     * app), and the reader works on.
     */
    @ParameterizedTest
    @MethodSource("throwingListeners")
    void aListenerThatThrowsStopsTheInventoryAndSaysWhy(final String where, final Throwable thrown)
            throws Exception {
        open(Library.API, false);
        final List<ReaderException> errors = new java.util.concurrent.CopyOnWriteArrayList<>();
        final AtomicReference<Throwable> uncaught = new AtomicReference<Throwable>();
        final Recorder r = new Recorder() {
            @Override
            public void onRead(Tag read) {
                super.onRead(read);
                Thread.currentThread().setUncaughtExceptionHandler((t, e) -> uncaught.set(e));
                if (where.equals("onRead")) sneak(thrown);
            }

            @Override
            public void onEvent(TagEvent e) {
                super.onEvent(e);
                if (where.equals("onEvent")) sneak(thrown);
            }

            @Override
            public void onError(ReaderException e) {
                errors.add(e);
            }
        };
        Inventory inventory = reader.startInventory(new InventoryOptions(), r);
        assertTrue(inventory.awaitEnd(PATIENCE_MS), "the inventory ended");
        assertEquals(1, r.stops.get());
        ReaderException cause = r.cause.get();
        assertNotNull(cause, "onStopped says it did not end on request");
        assertEquals(Reason.LISTENER, cause.reason());
        assertSame(thrown, cause.getCause());
        assertEquals("InventoryListener." + where, cause.command());
        assertTrue(cause.getMessage().contains(thrown.getMessage()), cause.getMessage());
        assertEquals(Arrays.asList(cause), errors, "onError had it first, once");
        assertNull(uncaught.get());
        assertNull(r.late.get());
        assertEquals(27, setAndGet(27), "the module's loop was stopped");
    }

    @SuppressWarnings("unchecked")
    static <T extends Throwable> void sneak(Throwable t) throws T {
        throw (T) t;
    }

    /** A shorter EPC: the PC word's length bits follow it, and the tag answers under it. */
    @ParameterizedTest
    @EnumSource(Library.class)
    void writeEpcSetsTheLengthBitsAndReadsBack(Library library) throws Exception {
        open(library, false);
        byte[] shorter = com.karvello.reader.Epc.encode("80614141123458", "1", 7, 0).bytes();
        byte[] sixtyFour = Arrays.copyOf(shorter, 8);
        assertEquals(0x2000, reader.writeEpc(sixtyFour, bytes(EPC_B)));
        assertEquals("2000" + hex(sixtyFour),
                hex(reader.readMemory(Reader.BANK_EPC, 1, 5, sixtyFour)));
        assertThrows(IllegalArgumentException.class,
                () -> reader.writeEpc(new byte[3], sixtyFour), "half a word");
        assertThrows(IllegalArgumentException.class,
                () -> reader.writeEpc(new byte[64], sixtyFour), "more than 31 words");
        ReaderException gone = assertThrows(ReaderException.class,
                () -> reader.writeEpc(shorter, bytes("DEADBEEF")));
        assertEquals("UhfReadOnceWithEpc", gone.command(), "no tag: nothing written");
    }

    // ---- Layouts --------------------------------------------------------------------------

    @Test
    void aFieldThatDoesNotFitIsOneRawRead() {
        Layout l = Layout.parse("count len pc epc");
        byte[] two = bytes("02" + "0E3000" + EPC_A + "0E3000" + EPC_B);
        List<Tag> tags = l.split(two, two.length);
        assertEquals(2, tags.size());
        assertEquals(EPC_B, tags.get(1).epcHex());

        String[][] bad = {
            {"01" + "0E3000" + EPC_A.substring(0, 12),
                "the field ends inside the EPC the PC word announces"},
            {"02" + "0E3000" + EPC_A, "the field ends before the length byte"},
            {"01" + "0E3000" + EPC_A + "FF",
                "bytes left over after the records the count byte announces"},
            {"01" + "0C3000" + EPC_A, "the length byte disagrees with the PC word's length"},
        };
        for (String[] row : bad) {
            byte[] field = bytes(row[0]);
            List<Tag> raw = l.split(field, field.length);
            assertEquals(1, raw.size(), row[0]);
            assertTrue(raw.get(0).isRaw());
            assertEquals(row[1], raw.get(0).problem());
            assertArrayEquals(field, raw.get(0).raw());
        }

        String[][] mistakes = {
            {"pc epc foo", "unknown field \"foo\""},
            {"pc tid:0 epc", "\"tid:0\": give its size in bytes, 1 to 64, e.g. tid:12"},
            {"pc rssi epc", "\"epc\" must come right after \"pc\""},
            {"pc epc count", "\"count\" can only be the first field"},
        };
        for (String[] row : mistakes) {
            IllegalArgumentException e =
                    assertThrows(IllegalArgumentException.class, () -> Layout.parse(row[0]));
            assertTrue(e.getMessage().startsWith(row[1]), e.getMessage());
        }
    }

    // ---- Helpers --------------------------------------------------------------------------

    static byte[] bytes(String hex) {
        byte[] b = new byte[hex.length() / 2];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return b;
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02X", x & 0xFF));
        return s.toString();
    }
}
