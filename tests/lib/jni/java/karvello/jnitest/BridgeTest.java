package karvello.jnitest;

import static karvello.jnitest.Fixtures.*;
import static org.junit.jupiter.api.Assertions.*;

import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The behaviour both libraries share, each test run through each of them. */
class BridgeTest extends OpenModule {


    static Stream<Bridge> bridges() { return Bridge.both(); }

    @ParameterizedTest
    @MethodSource("bridges")
    void opensAndClosesThePort(Bridge b) {
        int own = b.open(sim.devicePath(), 3);
        assertTrue(own >= 0);
        byte[] status = status();
        assertTrue(b.run("UhfSetPower", own, ADDRESS, (byte) 0x1A, status, PLAIN));
        assertArrayEquals(bytes(0x55, 0x00, 0xE7, 0x01, 0x01, 0x1A, 0xA0, 0xC7), sim.lastRequest());
        assertTrue(b.run("UhfClosePort", own));
        assertTrue(b.run("UhfClosePort", -1), "closing reports success whatever close says");
        assertEquals(-1, b.open("/nonexistent/karvello-port", 3));
        assertEquals(-1, b.open(null, 3));
    }

    @ParameterizedTest
    @MethodSource("bridges")
    void byteMinusOneReachesTheWireAs0xFF(Bridge b) {
        byte[] status = status();
        // The module refuses a power out of its range (status 0x11): the byte went out as 0xFF.
        assertFalse(b.run("UhfSetPower", fd, ADDRESS, (byte) -1, status, PLAIN));
        byte[] request = sim.lastRequest();
        assertEquals(0x01, code(request));
        assertArrayEquals(bytes(0x01, 0xFF), params(request));
        assertEquals(0x11, status[0]);

        // And a power byte 0xFF comes back as -1.
        sim.answer(0x01, 0, bytes(0xFF));
        byte[] payload = new byte[PAYLOAD];
        int[] length = length();
        assertTrue(b.run("UhfGetPower", fd, ADDRESS, payload, length, status, PLAIN));
        sim.forget(0x01);
        assertEquals(-1, payload[0]);
        assertEquals(1, length[0]);
        assertEquals(0, status[0]);
    }

    @ParameterizedTest
    @MethodSource("bridges")
    void statusIsMinusOneWhenNoReplyCame(Bridge b) {
        sim.dropNextReply();
        byte[] status = status();
        int[] length = length();
        byte[] payload = filled(8, 0x77);
        assertFalse(b.run("UhfGetPower", fd, ADDRESS, payload, length, status, PLAIN));
        assertEquals(-1, status[0]);
        assertEquals(-7, length[0]);
        assertArrayEquals(filled(8, 0x77), payload, "a short payload comes back untouched");
    }

    static Stream<Arguments> payloadSizes() {
        return Bridge.both().flatMap(b -> Stream.of(0, 1, 39, 40, 41, 1016, PAYLOAD, 1100)
                .map(size -> Arguments.of(b, size)));
    }

    /** The array gets what fits of the data field, the rest stays; length tells the whole. */
    @ParameterizedTest
    @MethodSource("payloadSizes")
    void payloadOfAnySizeGetsWhatFits(Bridge b, int size) {
        byte[] data = pattern(40);
        sim.answer(0x00, 0, data);
        try {
            byte[] payload = filled(size, 0x77);
            int[] length = length();
            byte[] status = status();
            assertTrue(b.run("UhfOnlineRequest", fd, ADDRESS, payload, length, status, PLAIN));
            assertEquals(40, length[0]);
            byte[] expected = filled(size, 0x77);
            System.arraycopy(data, 0, expected, 0, Math.min(size, data.length));
            assertArrayEquals(expected, payload);
        } finally {
            sim.answer(0x00, 0, DATA);
        }
    }

    static Stream<Arguments> maskLengths() {
        // len (read unsigned) and the number of mask bytes it sends
        int[][] cases = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {255, 32}};
        return Bridge.both().flatMap(b -> Arrays.stream(cases)
                .map(c -> Arguments.of(b, (byte) c[0], c[1])));
    }

    @ParameterizedTest
    @MethodSource("maskLengths")
    void addSelectSendsTheMaskBytesItsLengthCalls(Bridge b, byte len, int maskBytes) {
        byte[] mask = pattern(maskBytes);  // exactly as long as needed: 0 bytes for len 0
        byte[] status = status();
        assertTrue(b.run("UhfAddSelect", fd, ADDRESS, (byte) 1, (byte) 2, (byte) 3, 0x00010005,
                len, mask, (byte) 4, (byte) 5, (byte) 6, status, PLAIN));
        byte[] request = sim.lastRequest();
        assertEquals(0x20, code(request));
        assertEquals(15 + maskBytes, request.length);
        byte[] expected = new byte[9 + maskBytes];
        System.arraycopy(bytes(6, 1, 2, 3, 0x00, 0x05, len & 0xFF), 0, expected, 0, 7);
        System.arraycopy(mask, 0, expected, 7, maskBytes);
        expected[7 + maskBytes] = 4;
        expected[8 + maskBytes] = 5;
        assertArrayEquals(expected, params(request));
        assertArrayEquals(pattern(maskBytes), mask);
    }

    /** Arrays a command only reads are the same after the call. */
    @ParameterizedTest
    @MethodSource("bridges")
    void inputArraysAreUnchanged(Bridge b) {
        Object[] args = {fd, ADDRESS.clone(), (byte) 3, bytes(0, 2), bytes(0, 4), pattern(8),
            pattern(12), 12, new byte[PAYLOAD], length(), status(), PLAIN};
        Object[] before = snapshot(args);
        assertTrue(b.run("UhfWriteOnceWithEpc", args));
        for (int i : new int[] {1, 3, 4, 5, 6}) {
            assertArrayEquals((byte[]) before[i], (byte[]) args[i], "argument " + i);
        }
        byte[] request = sim.lastRequest();
        assertEquals(12 + 8 + 12, request.length);
        assertArrayEquals(Arrays.copyOfRange((byte[]) args[5], 0, 8),
                Arrays.copyOfRange(request, 10, 18), "the data words");
        assertEquals(DATA.length, ((int[]) args[9])[0]);
    }

    @ParameterizedTest
    @MethodSource("bridges")
    void loopResultsAreCollected(Bridge b) {
        byte[] tag = pattern(14);
        sim.answerWithLoop(0x22, 1, 0, tag, 2);
        try {
            byte[] status = status();
            assertTrue(b.run("UhfStartInventoryLoop", fd, ADDRESS, (byte) 0, status, PLAIN));
            assertEquals(1, status[0]);
            for (int i = 0; i < 2; i++) {
                byte[] payload = new byte[PAYLOAD];
                int[] length = length();
                assertTrue(b.run("UhfGetResultFromInventoryLoop", fd, payload, length, status,
                        PLAIN));
                assertEquals(tag.length, length[0]);
                assertArrayEquals(tag, Arrays.copyOf(payload, tag.length));
            }
            assertTrue(b.run("UhfStopOperation", fd, ADDRESS, status, PLAIN));
        } finally {
            sim.answer(0x22, 0, DATA);
        }
    }

    @ParameterizedTest
    @MethodSource("bridges")
    void secureChannelWithTheReaderAddress(Bridge b) {
        b.call("UhfInitSafeKey", KEY.clone(), IV.clone());
        sim.setKey(KEY, IV);
        for (int i = 0; i < 3; i++) {  // in step over several frames
            byte[] payload = new byte[PAYLOAD];
            int[] length = length();
            byte[] status = status();
            assertTrue(b.run("UhfOnlineRequest", fd, ADDRESS, payload, length, status,
                    (byte) 0xC0));
            assertArrayEquals(DATA, Arrays.copyOf(payload, length[0]));
            assertArrayEquals(bytes(0x55, 0x80, 0xE1, 0x00, 0x01, 0x00, 0x21, 0xC5),
                    sim.lastRequest());
        }
    }

    @ParameterizedTest
    @MethodSource("bridges")
    void encryptThenDecryptGivesThePlaintextBack(Bridge b) {
        byte[] plain = pattern(16);
        byte[] cipher = new byte[16];
        b.call("UhfEncrypt", KEY, plain, cipher);
        assertFalse(Arrays.equals(plain, cipher));
        byte[] back = new byte[16];
        b.call("UhfDecrypt", KEY, cipher, back);
        assertArrayEquals(plain, back);
        b.call("UhfEncrypt", KEY, plain, plain);  // in place: the same array in and out
        assertArrayEquals(cipher, plain);
    }
}
