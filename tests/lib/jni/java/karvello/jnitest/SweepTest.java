package karvello.jnitest;

import static java.util.Map.entry;
import static karvello.jnitest.Fixtures.*;
import static org.junit.jupiter.api.Assertions.*;

import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

/**
 * Every method of both classes, called with proper arguments against a module that answers
 * every command with status 0 and a short data field: each command reaches the wire and takes
 * the reply, arrays it only reads stay as they were, and the two libraries leave the same
 * values in the same arrays, return the same result and send the same request.
 */
class SweepTest extends OpenModule {
    /** The code of the frames each loop result collects. */
    static final Map<String, Integer> LOOP_CODES = Map.ofEntries(
            entry("UhfGetResultFromInventoryLoop", 0x22),
            entry("UhfGetResultFromOneBankReadLoop", 0x23),
            entry("UhfGetResultFromTwoBankReadLoop", 0x23),
            entry("UhfGetResultFromReadLoop", 0x24),
            entry("UhfGetResultFromWriteLoop", 0x25),
            entry("UhfGetResultFromEraseLoop", 0x26),
            entry("UhfGetResultFromLockLoop", 0x27),
            entry("UhfGetResultFromKillLoop", 0x28),
            entry("UhfGetResultFromSuperWriteLoop", 0x61),
            entry("UhfGetResultFromSuperReadLoop", 0x62),
            entry("UhfGetResultFromWriteSecureLoop", 0x70),
            entry("UhfGetResultFromReadUserSpecialLoop", 0x71),
            entry("UhfHfGetResultFromInventoryLoop", 0x91),
            entry("Hf14443AGetResultFromInventoryLoop", 0x22),
            entry("Hf14443AGetResultFromFindTagLoop", 0x23),
            entry("Hf14443AGetResultFromReadOneBlockLoop", 0x30),
            entry("Hf14443AGetResultFromReadMultiBlockLoop", 0x31),
            entry("Hf14443AGetResultFromWriteLoop", 0x32),
            entry("Hf14443AGetResultFromReadCounterLoop", 0x33),
            entry("Hf14443AGetResultFromEnablePrivacyLoop", 0x34),
            entry("Hf14443AGetResultFromLoginLoop", 0x35),
            entry("Hf14443AGetResultFromTransLoop", 0x36),
            entry("Hf15693GetResultFromInventoryLoop", 0x20),
            entry("Hf15693GetResultFromStayQuietLoop", 0x21),
            entry("Hf15693GetResultFromReadOneBlockLoop", 0x22),
            entry("Hf15693GetResultFromReadMultiBlockLoop", 0x23),
            entry("Hf15693GetResultFromWriteOneBlockLoop", 0x24),
            entry("Hf15693GetResultFromLockOneBlockLoop", 0x25));

    /** Arrays the functions write; every other array is one they only read. */
    static boolean written(String method, String parameter) {
        switch (parameter) {
            case "status":
            case "payload":
            case "length":
                return true;
            case "ciphertext":
                return method.equals("UhfEncrypt");
            case "plaintext":
                return method.equals("UhfDecrypt");
            default:
                return false;
        }
    }



    /**
     * Arguments by parameter name: the port, the plain flag, the address 00 01, fresh output
     * cells, 3 for the lengths, 5 for other bytes (a select mask of 5 bits, 5 transparent-data
     * bytes) and patterned arrays large enough for anything the command reads from them.
     */
    private Object[] arguments(Method m) {
        String[] names = parameterNames(m);
        Class<?>[] types = m.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < args.length; i++) {
            String n = names[i];
            if (types[i] == int.class) {
                args[i] = n.equals("fd") ? fd : n.equals("ptr") ? 0x1234 : 3;
            } else if (types[i] == byte.class) {
                args[i] = n.equals("flag") ? PLAIN : (byte) 5;
            } else if (types[i] == int[].class) {
                args[i] = length();
            } else if (n.equals("address")) {
                args[i] = ADDRESS.clone();
            } else if (n.equals("status")) {
                args[i] = status();
            } else if (written(m.getName(), n)) {
                args[i] = filled(PAYLOAD, 0x77);
            } else {
                args[i] = pattern(1024);  // cnt {0x01, 0x08}: 264 words, 528 bytes of data
            }
        }
        return args;
    }

    /** What one call left behind. */
    record Outcome(Object result, Object[] args, byte[] request) {}

    private Outcome run(Bridge b, String name) {
        Method m = b.methods().get(name);
        String[] names = parameterNames(m);
        boolean command = Arrays.asList(names).contains("status");
        Integer loopCode = LOOP_CODES.get(name);
        Object[] args = arguments(m);
        Object[] before = snapshot(args);

        if (loopCode != null) {
            sim.emitLoopFrame(loopCode, 0, DATA);
        }
        sim.clearRequests();
        Object result = b.call(name, args);
        if (name.equals("UhfStopOperation")) {
            // The plain stop writes its frame twice and takes both answers off the line.
            assertTrue(sim.waitForRequests(2, 2000));
        }
        byte[] request = null;
        if (command && loopCode == null) {
            assertTrue(sim.waitForRequests(1, 2000), name + " sent nothing");
            request = sim.lastRequest();
        }

        for (int i = 0; i < args.length; i++) {
            if (args[i] instanceof byte[] && !written(name, names[i])) {
                assertArrayEquals((byte[]) before[i], (byte[]) args[i], names[i] + " changed");
            }
        }
        if (command) {
            byte[] status = (byte[]) args[Arrays.asList(names).indexOf("status")];
            boolean plainStop = name.equals("UhfStopOperation");  // leaves its status at 0xFF
            assertEquals(plainStop ? -1 : 0, status[0], name + " took no reply");
        }
        return new Outcome(result, args, request);
    }

    private static void assertSame(Outcome k, Outcome s, String name) {
        assertEquals(k.result(), s.result(), name + ": result");
        assertTrue(Arrays.deepEquals(k.args(), s.args()), name + ": arrays differ");
        assertArrayEquals(k.request(), s.request(), name + ": request");
    }

    @TestFactory
    Stream<DynamicTest> everyMethod() {
        List<DynamicTest> tests = new ArrayList<>();
        for (String name : Bridge.KELPRA.methods().keySet()) {
            if (name.equals("UhfOpenPort") || name.equals("UhfClosePort")) continue;
            tests.add(DynamicTest.dynamicTest(name, () -> {
                Outcome k = run(Bridge.KELPRA, name);
                if (Bridge.SAMPLE.has(name)) assertSame(k, run(Bridge.SAMPLE, name), name);
            }));
        }
        return tests.stream();
    }

    @TestFactory
    Stream<DynamicTest> openAndCloseInBothLibraries() {
        return Bridge.both().map(b -> DynamicTest.dynamicTest(b.name, () -> {
            int own = b.open(sim.devicePath(), 3);
            assertTrue(own >= 0);
            assertTrue(b.run("UhfClosePort", own));
        }));
    }

    @TestFactory
    Stream<DynamicTest> everyLoopResultHasItsCode() {
        return Bridge.both().map(b -> DynamicTest.dynamicTest(b.name, () -> {
            for (String name : b.methods().keySet()) {
                assertEquals(name.contains("GetResultFrom"), LOOP_CODES.containsKey(name), name);
            }
        }));
    }
}
