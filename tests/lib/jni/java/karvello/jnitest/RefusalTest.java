package karvello.jnitest;

import static karvello.jnitest.Fixtures.*;
import static org.junit.jupiter.api.Assertions.*;

import java.util.Arrays;
import java.util.function.IntFunction;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Null arrays and arrays shorter than what the C function reads or writes: the method returns
 * false without calling it (nothing is sent), marks status[0] with -1 when there is a status
 * array to mark, changes no other array, and the JVM goes on.
 */
class RefusalTest extends OpenModule {

    /** A call: the method and its arguments, made fresh for each run from the descriptor. */
    record Call(String label, String method, IntFunction<Object[]> args) {
        @Override
        public String toString() { return label; }
    }

    private static Call call(String label, String method, IntFunction<Object[]> args) {
        return new Call(label, method, args);
    }

    private static final byte[] NULL = null;

    static final Call[] SHARED = {
        call("null address", "UhfGetPower",
                fd -> new Object[] {fd, NULL, new byte[PAYLOAD], length(), status(), PLAIN}),
        call("1-byte address", "UhfGetPower",
                fd -> new Object[] {fd, new byte[1], new byte[PAYLOAD], length(), status(), PLAIN}),
        call("null payload", "UhfGetPower",
                fd -> new Object[] {fd, ADDRESS, NULL, length(), status(), PLAIN}),
        call("null length", "UhfGetPower",
                fd -> new Object[] {fd, ADDRESS, new byte[PAYLOAD], null, status(), PLAIN}),
        call("empty length", "UhfGetPower",
                fd -> new Object[] {fd, ADDRESS, new byte[PAYLOAD], new int[0], status(), PLAIN}),
        call("null status", "UhfSetPower", fd -> new Object[] {fd, ADDRESS, (byte) 1, NULL, PLAIN}),
        call("empty status", "UhfSetPower",
                fd -> new Object[] {fd, ADDRESS, (byte) 1, new byte[0], PLAIN}),
        call("1-byte freStr", "UhfSetFrequency", fd -> new Object[] {fd, ADDRESS, (byte) 1,
            (byte) 0, new byte[1], (byte) 5, (byte) 16, (byte) 2, (byte) 0, status(), PLAIN}),
        call("valReg shorter than lenReg[1]", "UhfSetRegister", fd -> new Object[] {fd, ADDRESS,
            bytes(0, 0x10), bytes(0, 5), pattern(4), status(), PLAIN}),
        call("3-byte RN32", "UhfFactoryReset",
                fd -> new Object[] {fd, ADDRESS, pattern(3), status(), PLAIN}),
        call("package shorter than packLen", "UhfUpdateSendPack", fd -> new Object[] {fd,
            ADDRESS, bytes(0, 1), 10, (byte) 0, pattern(9), status(), PLAIN}),
        call("sign shorter than signLen", "UhfCertificateDownload",
                fd -> new Object[] {fd, ADDRESS, pattern(63), 64, status(), PLAIN}),
        call("token1 shorter than token1Len", "UhfIdentifyToken1", fd -> new Object[] {fd,
            ADDRESS, (byte) 1, pattern(7), 8, new byte[PAYLOAD], length(), status(), PLAIN}),
        call("key shorter than keyLen", "UhfKeyDownload",
                fd -> new Object[] {fd, ADDRESS, (byte) 1, pattern(15), 16, status(), PLAIN}),
        call("mask shorter than (len + 7) / 8, len read unsigned", "UhfAddSelect",
                fd -> new Object[] {fd, ADDRESS, (byte) 1, (byte) 2, (byte) 3, 0, (byte) -1,
                    pattern(31), (byte) 4, (byte) 5, (byte) 6, status(), PLAIN}),
        call("null mask, len 0", "UhfAddSelect", fd -> new Object[] {fd, ADDRESS, (byte) 1,
            (byte) 2, (byte) 3, 0, (byte) 0, NULL, (byte) 4, (byte) 5, (byte) 6, status(), PLAIN}),
        call("1-byte cnt", "UhfReadOnceWithoutEpc", fd -> new Object[] {fd, ADDRESS, (byte) 3,
            bytes(0, 0), new byte[1], new byte[PAYLOAD], length(), status(), PLAIN}),
        call("uii shorter than uiiLen", "UhfReadOnceWithEpc", fd -> new Object[] {fd, ADDRESS,
            (byte) 3, bytes(0, 0), bytes(0, 1), pattern(11), 12, new byte[PAYLOAD], length(),
            status(), PLAIN}),
        call("negative uiiLen, refused by the C function", "UhfReadOnceWithEpc",
                fd -> new Object[] {fd, ADDRESS, (byte) 3, bytes(0, 0), bytes(0, 1), pattern(12),
                    -1, new byte[PAYLOAD], length(), status(), PLAIN}),
        call("null uii", "UhfKillOnceWithEpc",
                fd -> new Object[] {fd, ADDRESS, NULL, 0, new byte[PAYLOAD], length(), status(),
                    PLAIN}),
        call("data shorter than 2 x cnt words", "UhfWriteOnceWithoutEpc",
                fd -> new Object[] {fd, ADDRESS, (byte) 3, bytes(0, 0), bytes(0, 4), pattern(7),
                    new byte[PAYLOAD], length(), status(), PLAIN}),
        call("cnt read big-endian: 256 words need 512 bytes", "UhfStartWriteLoopWithEpc",
                fd -> new Object[] {fd, ADDRESS, (byte) 3, bytes(0, 0), bytes(1, 0), pattern(511),
                    pattern(4), 4, status(), PLAIN}),
        call("null para, paraLen 0", "UhfWriteSecureParameterOnce", fd -> new Object[] {fd,
            ADDRESS, NULL, 0, new byte[PAYLOAD], length(), status(), PLAIN}),
        call("null payload of a loop result", "UhfGetResultFromInventoryLoop",
                fd -> new Object[] {fd, NULL, length(), status(), PLAIN}),
        call("15-byte key", "UhfInitSafeKey", fd -> new Object[] {pattern(15), pattern(16)}),
        call("15-byte ciphertext", "UhfEncrypt",
                fd -> new Object[] {KEY, pattern(16), new byte[15]}),
        call("null key", "UhfDecrypt", fd -> new Object[] {NULL, pattern(16), new byte[16]}),
    };

    static final Call[] KELPRA_ONLY = {
        call("data shorter than dataLen read unsigned", "Hf14443ATransOnce",
                fd -> new Object[] {fd, ADDRESS, (byte) 1, (byte) 200, pattern(199),
                    new byte[PAYLOAD], length(), status(), PLAIN}),
        call("3-byte password", "Hf14443AReadOneBlockOnce", fd -> new Object[] {fd, ADDRESS,
            pattern(3), (byte) 4, new byte[PAYLOAD], length(), status(), PLAIN}),
        call("3-byte block data", "Hf14443AStartWriteLoop", fd -> new Object[] {fd, ADDRESS,
            pattern(4), (byte) 4, pattern(3), status(), PLAIN}),
        call("7-byte uid", "Hf15693StayQuietOnce",
                fd -> new Object[] {fd, ADDRESS, pattern(7), status(), PLAIN}),
        call("data shorter than 2 x cnt words", "UhfSuperWriteOnce", fd -> new Object[] {fd,
            ADDRESS, bytes(0, 0), bytes(0, 2), pattern(3), new byte[PAYLOAD], length(), status(),
            PLAIN}),
        call("null status of the stay-quiet loop", "Hf15693GetResultFromStayQuietLoop",
                fd -> new Object[] {fd, NULL, PLAIN}),
    };


    static Stream<Arguments> refusals() {
        return Stream.concat(
                Bridge.both().flatMap(b -> Arrays.stream(SHARED).map(c -> Arguments.of(b, c))),
                Arrays.stream(KELPRA_ONLY).map(c -> Arguments.of(Bridge.KELPRA, c)));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("refusals")
    void isRefusedWithoutCallingTheFunction(Bridge b, Call c) {
        Object[] args = c.args().apply(fd);
        Object[] before = snapshot(args);
        String[] names = parameterNames(b.methods().get(c.method()));
        Object result = b.call(c.method(), args);
        if (result != null) assertEquals(Boolean.FALSE, result);
        assertFalse(sim.waitForRequests(1, 100), "nothing may be sent");
        for (int i = 0; i < args.length; i++) {
            Object expected = before[i];
            if (names[i].equals("status") && args[i] != null && ((byte[]) args[i]).length > 0) {
                expected = bytes(-1);
            }
            assertTrue(Arrays.deepEquals(new Object[] {expected}, new Object[] {args[i]}),
                    names[i] + " changed");
        }
    }

    /** After a refusal the same call with proper arrays goes through: nothing is left behind. */
    @ParameterizedTest
    @MethodSource("karvello.jnitest.BridgeTest#bridges")
    void aRefusalLeavesNothingBehind(Bridge b) {
        assertFalse(b.run("UhfGetPower", fd, NULL, new byte[PAYLOAD], length(), status(), PLAIN));
        assertPortWorks(b, fd);
    }
}
