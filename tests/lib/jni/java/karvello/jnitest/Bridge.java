package karvello.jnitest;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;

/**
 * One of the two ModuleControl classes, its methods called by name, so that one test body runs
 * through both libraries.
 */
final class Bridge {
    static final Bridge KELPRA = new Bridge("kelpra", "com.kelpra.ModuleControl");
    static final Bridge SAMPLE = new Bridge("sample", "com.sample.ModuleControl");

    static Stream<Bridge> both() { return Stream.of(KELPRA, SAMPLE); }

    final String name;
    private final String className;
    private Map<String, Method> methods;

    private Bridge(String name, String className) {
        this.name = name;
        this.className = className;
    }

    /** The class's native methods by name (loading the class loads its library). */
    synchronized Map<String, Method> methods() {
        if (methods == null) {
            Map<String, Method> m = new TreeMap<>();
            try {
                for (Method method : Class.forName(className).getDeclaredMethods()) {
                    if (Modifier.isNative(method.getModifiers())) m.put(method.getName(), method);
                }
            } catch (ClassNotFoundException e) {
                throw new AssertionError(e);
            }
            methods = m;
        }
        return methods;
    }

    boolean has(String method) { return methods().containsKey(method); }

    Object call(String method, Object... args) {
        Method m = methods().get(method);
        if (m == null) throw new AssertionError(name + " has no method " + method);
        try {
            return m.invoke(null, args);
        } catch (InvocationTargetException e) {
            throw new AssertionError(name + "." + method + " threw", e.getCause());
        } catch (IllegalAccessException e) {
            throw new AssertionError(e);
        }
    }

    boolean run(String method, Object... args) { return (Boolean) call(method, args); }

    int open(String path, int flag) { return (Integer) call("UhfOpenPort", path, (byte) flag); }

    @Override
    public String toString() { return name; }
}
