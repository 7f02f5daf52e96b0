package karvello.jnitest;

import static karvello.jnitest.Fixtures.*;
import static org.junit.jupiter.api.Assertions.*;

import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.TestInstance;

/**
 * Every native method of both classes (142 and 78) called with every array and string null, with
 * every array empty, and with each array in turn null while the others are large: each call
 * returns normally and the JVM lives on (the JVM runs with -Xcheck:jni, so a JNI call on a null
 * or a mishandled array would end it). The port is a hung-up line (its module is gone), so a
 * call that does reach the C function fails at once instead of waiting for a reply; at the end a
 * real exchange on a working port shows that the library is still sound.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class NullSweepTest {
    private int deadPort;

    @BeforeAll
    void hangUpALine() {
        SimModule gone = new SimModule();
        deadPort = Bridge.KELPRA.open(gone.devicePath(), 3);
        assertTrue(deadPort >= 0);
        gone.close();  // closes the master: the port now reports a hang-up
    }

    @AfterAll
    void closeIt() { Bridge.KELPRA.run("UhfClosePort", deadPort); }

    private enum Fill { NULL, EMPTY, LARGE }

    /** Arguments of m: arrays and strings as `fill` says, except index `nullAt`, which is null. */
    private Object[] arguments(Method m, Fill fill, int nullAt) {
        String[] names = parameterNames(m);
        Class<?>[] types = m.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < args.length; i++) {
            Class<?> t = types[i];
            Fill f = i == nullAt ? Fill.NULL : fill;
            if (t == int.class) {
                args[i] = names[i].equals("fd") ? deadPort : 3;
            } else if (t == byte.class) {
                args[i] = (byte) 0;
            } else if (t == byte[].class) {
                args[i] = f == Fill.NULL ? null : f == Fill.EMPTY ? new byte[0] : pattern(2048);
            } else if (t == int[].class) {
                args[i] = f == Fill.NULL ? null : f == Fill.EMPTY ? new int[0] : new int[] {-7};
            } else if (t == String.class) {
                args[i] = f == Fill.NULL ? null : f == Fill.EMPTY ? "" : "/nonexistent/karvello";
            } else {
                throw new AssertionError(m.getName() + ": parameter type " + t);
            }
        }
        return args;
    }

    private static boolean isReference(Class<?> t) { return !t.isPrimitive(); }

    @TestFactory
    Stream<DynamicTest> everyMethodSurvivesNullAndShortArrays() {
        List<DynamicTest> tests = new ArrayList<>();
        for (Bridge b : List.of(Bridge.KELPRA, Bridge.SAMPLE)) {
            for (Map.Entry<String, Method> e : b.methods().entrySet()) {
                String name = e.getKey();
                Method m = e.getValue();
                if (name.equals("UhfClosePort")) continue;  // would close the port under the sweep
                tests.add(DynamicTest.dynamicTest(b + "." + name, () -> {
                    b.call(name, arguments(m, Fill.NULL, -1));
                    b.call(name, arguments(m, Fill.EMPTY, -1));
                    Class<?>[] types = m.getParameterTypes();
                    for (int i = 0; i < types.length; i++) {
                        if (isReference(types[i])) b.call(name, arguments(m, Fill.LARGE, i));
                    }
                }));
            }
        }
        assertEquals(142, Bridge.KELPRA.methods().size());
        assertEquals(78, Bridge.SAMPLE.methods().size());
        tests.add(DynamicTest.dynamicTest("a working port afterwards", () -> {
            try (SimModule sim = new SimModule()) {
                for (Bridge b : List.of(Bridge.KELPRA, Bridge.SAMPLE)) {
                    int fd = b.open(sim.devicePath(), 3);
                    assertTrue(fd >= 0);
                    assertPortWorks(b, fd);
                    b.run("UhfClosePort", fd);
                }
            }
        }));
        return tests.stream();
    }
}
