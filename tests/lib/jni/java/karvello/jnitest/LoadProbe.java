package karvello.jnitest;

/** Loads one library (args[0]) and prints "loaded", or "refused" and the loader's message. */
public final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] args) {
        try {
            System.load(args[0]);
            System.out.println("loaded");
        } catch (UnsatisfiedLinkError e) {
            System.out.println("refused: " + e.getMessage());
        }
    }
}
