package com.karvello.reader;

import java.util.Arrays;
import java.util.List;

/**
 * The reader module: an open port, typed commands, and continuous inventories.
 *
 * <pre>
 * try (Reader reader = Reader.open("/dev/ttyS1")) {
 *     reader.setPower(27);
 *     Inventory inventory = reader.startInventory(new InventoryOptions(),
 *             new InventoryListener() {
 *                 public void onEvent(TagEvent e) { ... e.kind(), e.tag().epcHex() ... }
 *             });
 *     ...
 *     inventory.stop();
 * }
 * </pre>
 *
 * <p>Each command calls one native of the bridge library chosen ({@link Library}) and throws
 * {@link ReaderException} when it does not succeed: the C function's name, the module's status
 * byte and, where available, the reason. Commands of one reader are serialised; while an
 * inventory runs they throw IllegalStateException (stop it first). A closed reader throws
 * IllegalStateException. For a command without a method here, use {@link #command} or
 * {@link #exchange} with the bridge's native.
 */
public final class Reader implements AutoCloseable {
    /** Memory banks of an EPC Gen2 tag. */
    public static final int BANK_RESERVED = 0;
    public static final int BANK_EPC = 1;
    public static final int BANK_TID = 2;
    public static final int BANK_USER = 3;

    private static final byte FLAG_SECURE = (byte) 0x80;
    private static final byte FLAG_ADDRESS = 0x40;
    private static final int MAX_DATA_FIELD = 1017;
    private static final long STOP_LIMIT_NANOS = 1_000_000_000L;  // the stop's time limit

    static {
        NativeReason.available();  // loaded now, never between a call and its reason
    }

    /** A command that answers with its status only, e.g. ModuleControl::UhfSaveRegister. */
    public interface Command {
        boolean call(int fd, byte[] address, byte[] status, byte flag);
    }

    /** A command that copies the reply's data field, e.g. ModuleControl::UhfGetRlmInfo. */
    public interface Exchange {
        boolean call(int fd, byte[] address, byte[] payload, int[] length, byte[] status,
                byte flag);
    }

    private final Natives natives;
    private final Library library;
    private final int fd;
    private final byte[] address;
    private final byte flag;
    private final Layout record;
    private final Layout counted;
    private final Object lock = new Object();
    private final byte[] payload = new byte[MAX_DATA_FIELD];
    private final int[] length = new int[1];
    private final byte[] status = new byte[1];
    private Inventory inventory;  // the running one
    private boolean closed;
    private boolean closeAfterInventory;

    private Reader(Natives natives, int fd, ReaderOptions o) {
        this.natives = natives;
        this.library = o.library;
        this.fd = fd;
        this.address = o.address != null ? o.address.clone() : new byte[2];
        this.flag = (byte) ((o.address != null ? FLAG_ADDRESS : 0) | (o.secure ? FLAG_SECURE : 0));
        this.record = o.layout;
        this.counted = o.layout.counted();
    }

    /** Opens the port at 115200 bit/s through {@link Library#API}. */
    public static Reader open(String path) throws ReaderException {
        return open(path, new ReaderOptions());
    }

    /**
     * Opens the port (UhfOpenPort), raw 8N1. A path that is no serial port or terminal (a
     * regular file, /dev/null) is refused unopened ({@link Reason#NOT_SERIAL}); a port whose
     * line settings cannot be applied is closed again ({@link Reason#OPEN}). A native library
     * that cannot be loaded fails with {@link Reason#LIBRARY}, naming it and the library path.
     */
    public static Reader open(String path, ReaderOptions options) throws ReaderException {
        NativeReason.require();
        String why = NativeReason.notSerial(path);
        if (why != null) throw ReaderException.notSerial(path, why);
        Natives natives = options.library.natives();
        int fd;
        try {
            if (options.key != null) natives.UhfInitSafeKey(options.key, options.iv);
            fd = natives.UhfOpenPort(path, (byte) options.speedCode);
        } catch (LinkageError e) {
            // The bridge's library (its class's static initialiser), or a native missing in it.
            throw ReaderException.library(options.library.libraryName(), e);
        }
        if (fd < 0) throw ReaderException.lastOpen(path);
        ReaderException unconfigured = ReaderException.lastOpen(path);
        if (unconfigured.reason() != Reason.OK) {
            natives.UhfClosePort(fd);
            throw unconfigured;
        }
        return new Reader(natives, fd, options);
    }

    public Library library() {
        return library;
    }

    /** The descriptor, for {@link #command} and {@link #exchange}. */
    public int fd() {
        return fd;
    }

    /** The flag every request of this reader carries (0x80 secure, 0x40 address). */
    public byte flag() {
        return flag;
    }

    /** The reader's layout of one tag's record in inventory replies. */
    public Layout layout() {
        return record;
    }

    /**
     * Ends a running inventory, then closes the port. Called from an inventory's listener, it
     * only asks: the port closes when the inventory has ended. Later calls do nothing.
     */
    @Override
    public void close() {
        Inventory running;
        synchronized (lock) {
            if (closed || closeAfterInventory) return;
            if (inventory == null) {
                closePort();
                return;
            }
            running = inventory;
            closeAfterInventory = true;
        }
        running.stop();
    }

    public boolean isOpen() {
        synchronized (lock) {
            return !closed && !closeAfterInventory;
        }
    }

    // ---- Any command ---------------------------------------------------------------------

    /** Runs a command of the bridge with this reader's descriptor, address and flag. */
    public void command(String name, Command c) throws ReaderException {
        synchronized (lock) {
            ready();
            status[0] = (byte) 0xFF;
            if (!c.call(fd, address, status, flag)) throw ReaderException.last(name, status);
        }
    }

    /** Runs a command of the bridge that copies a data field; returns the field. */
    public byte[] exchange(String name, Exchange c) throws ReaderException {
        synchronized (lock) {
            ready();
            status[0] = (byte) 0xFF;
            length[0] = 0;
            if (!c.call(fd, address, payload, length, status, flag)) {
                throw ReaderException.last(name, status);
            }
            return Arrays.copyOf(payload, Math.max(0, Math.min(length[0], payload.length)));
        }
    }

    // ---- Identity, power, frequency, reader state ----------------------------------------

    public byte[] onlineRequest() throws ReaderException {
        return exchange("UhfOnlineRequest", natives::UhfOnlineRequest);
    }

    /** The output power byte as the module reports it (its unit is the module's). */
    public int getPower() throws ReaderException {
        return exchange("UhfGetPower", natives::UhfGetPower)[0] & 0xFF;
    }

    /** Sets the output power byte, sent as given. */
    public void setPower(int power) throws ReaderException {
        command("UhfSetPower", (f, a, s, g) -> natives.UhfSetPower(f, a, (byte) power, s, g));
    }

    /** The frequency plan as the module sends it, unparsed. */
    public byte[] getFrequency() throws ReaderException {
        return exchange("UhfGetFrequency", natives::UhfGetFrequency);
    }

    public byte[] getRlmInfo() throws ReaderException {
        return exchange("UhfGetRlmInfo", natives::UhfGetRlmInfo);
    }

    public byte[] getRegisters(int first, int count) throws ReaderException {
        return exchange("UhfGetRegister",
                (f, a, p, l, s, g) -> natives.UhfGetRegister(f, a, word(first), word(count), p, l,
                        s, g));
    }

    /** Writes at most 255 bytes of working registers from {@code first}. */
    public void setRegisters(int first, byte[] values) throws ReaderException {
        if (values.length > 255) throw new IllegalArgumentException("at most 255 register bytes");
        command("UhfSetRegister", (f, a, s, g) -> natives.UhfSetRegister(f, a, word(first),
                word(values.length), values, s, g));
    }

    public void saveRegisters() throws ReaderException {
        command("UhfSaveRegister", natives::UhfSaveRegister);
    }

    public void resetRegisters() throws ReaderException {
        command("UhfResetRegister", natives::UhfResetRegister);
    }

    public void enterSleep() throws ReaderException {
        command("UhfEnterSleepMode", natives::UhfEnterSleepMode);
    }

    /** The module's RN32 for {@link #factoryReset}. */
    public byte[] requestFactoryReset() throws ReaderException {
        return exchange("UhfRequstFactoryReset", natives::UhfRequstFactoryReset);
    }

    /** Confirms the factory reset with the 4 bytes {@link #requestFactoryReset} gave. */
    public void factoryReset(byte[] rn32) throws ReaderException {
        command("UhfFactoryReset", (f, a, s, g) -> natives.UhfFactoryReset(f, a, rn32, s, g));
    }

    public int checkAntenna() throws ReaderException {
        return exchange("UhfAntCheck", natives::UhfAntCheck)[0] & 0xFF;
    }

    public void setAntenna(int antenna) throws ReaderException {
        command("UhfAntSet", (f, a, s, g) -> natives.UhfAntSet(f, a, (byte) antenna, s, g));
    }

    public byte[] getRandom(int option) throws ReaderException {
        return exchange("UhfGetRandom",
                (f, a, p, l, s, g) -> natives.UhfGetRandom(f, a, (byte) option, p, l, s, g));
    }

    /**
     * Ends whatever loop the module runs (UhfStopOperation), also one this reader did not
     * start; an inventory of this reader is stopped with {@link Inventory#stop()} instead.
     */
    public void stopOperation() throws ReaderException {
        synchronized (lock) {
            ready();
            stopLoop(null);
        }
    }

    // ---- UHF select, inventory, tag memory, lock, kill ------------------------------------

    /**
     * Adds select rule {@code type}: tags whose {@code bank} bits from bit {@code pointer} match
     * the first {@code bits} bits of {@code mask}. Target, action, truncate and A/B flag are
     * the module's bytes, sent as given.
     */
    public void addSelect(int type, int bank, int pointer, byte[] mask, int bits, int target,
            int action, int truncate, int flagAB) throws ReaderException {
        if (bits < 0 || bits > 255 || (bits + 7) / 8 > mask.length) {
            throw new IllegalArgumentException(bits + " mask bits need " + (bits + 7) / 8
                    + " mask bytes (0..255 bits); the mask has " + mask.length);
        }
        command("UhfAddSelect", (f, a, s, g) -> natives.UhfAddSelect(f, a, (byte) bank,
                (byte) target, (byte) action, pointer, (byte) bits, mask, (byte) truncate,
                (byte) flagAB, (byte) type, s, g));
    }

    /** Adds select rule {@code type} matching all of {@code mask}, the other bytes 0. */
    public void addSelect(int type, int bank, int pointer, byte[] mask) throws ReaderException {
        addSelect(type, bank, pointer, mask, mask.length * 8, 0, 0, 0, 0);
    }

    public void deleteSelect(int type) throws ReaderException {
        command("UhfDeleteSelect", (f, a, s, g) -> natives.UhfDeleteSelect(f, a, (byte) type, s,
                g));
    }

    /** One tag (UhfInventorySingleTagOnce), read with the reader's layout. */
    public List<Tag> inventoryOnce() throws ReaderException {
        byte[] field = exchange("UhfInventorySingleTagOnce", natives::UhfInventorySingleTagOnce);
        return record.split(field, field.length);
    }

    /**
     * Words of a bank: from the tag with this EPC (or PC + EPC), or with {@code epc} null from
     * the tag the module picks.
     */
    public byte[] readMemory(int bank, int word, int count, byte[] epc) throws ReaderException {
        if (epc == null) {
            return exchange("UhfReadOnceWithoutEpc", (f, a, p, l, s, g) -> natives
                    .UhfReadOnceWithoutEpc(f, a, (byte) bank, word(word), word(count), p, l, s, g));
        }
        return exchange("UhfReadOnceWithEpc", (f, a, p, l, s, g) -> natives.UhfReadOnceWithEpc(f,
                a, (byte) bank, word(word), word(count), epc, epc.length, p, l, s, g));
    }

    /** Writes whole words ({@code data} of even length); returns the module's answer. */
    public byte[] writeMemory(int bank, int word, byte[] data, byte[] epc)
            throws ReaderException {
        if (data.length % 2 != 0) throw new IllegalArgumentException("whole words: even length");
        byte[] count = word(data.length / 2);
        if (epc == null) {
            return exchange("UhfWriteOnceWithoutEpc", (f, a, p, l, s, g) -> natives
                    .UhfWriteOnceWithoutEpc(f, a, (byte) bank, word(word), count, data, p, l, s,
                            g));
        }
        return exchange("UhfWriteOnceWithEpc", (f, a, p, l, s, g) -> natives.UhfWriteOnceWithEpc(
                f, a, (byte) bank, word(word), count, data, epc, epc.length, p, l, s, g));
    }

    /**
     * Gives a tag a new EPC (the tag with EPC {@code target}, or with {@code target} null the
     * tag the module picks): the PC word's length bits set to the new EPC's words, its other
     * bits (UMI, XI, the ISO toggle and AFI) kept as the tag has them; PC and EPC written
     * together from word 1; then read back from the tag under its new EPC and compared.
     * Returns the PC word written. An EPC of none, an odd byte count or more than 31 words is
     * refused (IllegalArgumentException, nothing sent); other bytes read back throw a
     * ReaderException with reason {@link Reason#VERIFY}. The EPC of a GS1 key:
     * {@link Epc#encode}.
     */
    public int writeEpc(byte[] epc, byte[] target) throws ReaderException {
        if (epc.length == 0 || epc.length % 2 != 0 || epc.length > 62) {
            throw new IllegalArgumentException("an EPC is 1 to 31 whole words (2 to 62 bytes), "
                    + "not " + epc.length + " bytes");
        }
        byte[] old = readMemory(BANK_EPC, 1, 1, target);
        if (old.length < 2) throw ReaderException.verify("Reader.writeEpc");
        int words = epc.length / 2;
        int pc = (((old[0] & 0xFF) << 8 | (old[1] & 0xFF)) & 0x07FF) | words << 11;
        byte[] bank = new byte[2 + epc.length];
        bank[0] = (byte) (pc >> 8);
        bank[1] = (byte) pc;
        System.arraycopy(epc, 0, bank, 2, epc.length);
        writeMemory(BANK_EPC, 1, bank, target);
        if (!Arrays.equals(bank, readMemory(BANK_EPC, 1, 1 + words, epc))) {
            throw ReaderException.verify("Reader.writeEpc");
        }
        return pc;
    }

    public byte[] eraseMemory(int bank, int word, int count, byte[] epc) throws ReaderException {
        if (epc == null) {
            return exchange("UhfEraseOnceWithoutEpc", (f, a, p, l, s, g) -> natives
                    .UhfEraseOnceWithoutEpc(f, a, (byte) bank, word(word), word(count), p, l, s,
                            g));
        }
        return exchange("UhfEraseOnceWithEpc", (f, a, p, l, s, g) -> natives.UhfEraseOnceWithEpc(
                f, a, (byte) bank, word(word), word(count), epc, epc.length, p, l, s, g));
    }

    /** config: the module's lock byte (the virtual module: 0 unlock ... 3 permanently locked). */
    public byte[] lock(int bank, int config, byte[] epc) throws ReaderException {
        if (epc == null) {
            return exchange("UhfLockOnceWithoutEpc", (f, a, p, l, s, g) -> natives
                    .UhfLockOnceWithoutEpc(f, a, (byte) bank, (byte) config, p, l, s, g));
        }
        return exchange("UhfLockOnceWithEpc", (f, a, p, l, s, g) -> natives.UhfLockOnceWithEpc(f,
                a, (byte) bank, (byte) config, epc, epc.length, p, l, s, g));
    }

    public byte[] kill(byte[] epc) throws ReaderException {
        if (epc == null) return exchange("UhfKillOnceWithoutEpc", natives::UhfKillOnceWithoutEpc);
        return exchange("UhfKillOnceWithEpc", (f, a, p, l, s, g) -> natives.UhfKillOnceWithEpc(f,
                a, epc, epc.length, p, l, s, g));
    }

    // ---- HF (Library.API only) ------------------------------------------------------------

    public byte[] iso14443aInventory() throws ReaderException {
        return exchange("Hf14443AInventorySingleTagOnce",
                natives::Hf14443AInventorySingleTagOnce);
    }

    public byte[] iso15693Inventory() throws ReaderException {
        return exchange("Hf15693InventorySingleTagOnce", natives::Hf15693InventorySingleTagOnce);
    }

    // ---- Continuous inventory -------------------------------------------------------------

    /**
     * Starts the module's inventory loop (UhfStartInventoryLoop) and a thread that collects
     * its replies and hands their reads and tag events to {@code listener}, until
     * {@link Inventory#stop()} or {@link #close()}.
     */
    public Inventory startInventory(InventoryOptions options, InventoryListener listener)
            throws ReaderException {
        Layout layout = options.layout;
        if (layout == null) layout = (options.mode & 0x02) != 0 && counted != null ? counted : record;
        synchronized (lock) {
            command("UhfStartInventoryLoop", (f, a, s, g) -> natives.UhfStartInventoryLoop(f, a,
                    (byte) options.mode, s, g));
            inventory = new Inventory(this, layout, options, listener);
            inventory.start();
            return inventory;
        }
    }

    /** One reply of the running inventory into the inventory's own cells; false on failure. */
    boolean collect(byte[] into, int[] size, byte[] cell) {
        synchronized (lock) {
            cell[0] = (byte) 0xFF;
            size[0] = 0;
            return natives.UhfGetResultFromInventoryLoop(fd, into, size, cell, flag);
        }
    }

    /** The inventory's thread, at its end: the module's loop is stopped, the reader free. */
    void endInventory() {
        synchronized (lock) {
            stopLoop(natives::UhfGetResultFromInventoryLoop);
            inventory = null;
            if (closeAfterInventory) closePort();
        }
    }

    // ---- Internals ------------------------------------------------------------------------

    /** A loop's result function, for draining the secure channel at a stop. */
    interface Collector {
        boolean call(int fd, byte[] payload, int[] length, byte[] status, byte flag);
    }

    // Ends the module's loop. The plain stop drains what the module still sends up to its
    // answer. The secure stop is one exchange: when a loop reply comes before the stop's
    // answer, the replies still on their way are taken through the keystream (so that both
    // sides stay in step) until the stop's answer, which no collector accepts, or silence, for
    // at most the stop's own time limit, as the plain stop does.
    private void stopLoop(Collector collector) {
        status[0] = (byte) 0xFF;
        if (natives.UhfStopOperation(fd, address, status, flag)) return;
        Reason reason = Reason.of(NativeReason.lastFailure()[0]);
        boolean loopFrameTaken =
                reason != null ? reason == Reason.WRONG_CODE : (status[0] & 0xFF) == 0xFF;
        if ((flag & FLAG_SECURE) == 0 || collector == null || !loopFrameTaken) return;
        long until = System.nanoTime() + STOP_LIMIT_NANOS;
        while (System.nanoTime() - until < 0) {
            status[0] = (byte) 0xFF;
            if (!collector.call(fd, payload, length, status, flag) && (status[0] & 0xFF) == 0xFF) {
                return;
            }
        }
    }

    private void ready() {
        if (closed || closeAfterInventory) {
            throw new IllegalStateException("the reader is closed: open the port again");
        }
        if (inventory != null) {
            throw new IllegalStateException("an inventory is running on this reader: stop it "
                    + "first");
        }
    }

    private void closePort() {
        natives.UhfClosePort(fd);
        closed = true;
        closeAfterInventory = false;
    }

    private static byte[] word(int w) {
        return new byte[] {(byte) (w >> 8), (byte) w};
    }
}
