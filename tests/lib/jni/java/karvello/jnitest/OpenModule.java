package karvello.jnitest;

import static karvello.jnitest.Fixtures.DATA;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.TestInstance;

/**
 * One virtual module for all the tests of a class, answering every request with DATA, and a port
 * open on it through the API bridge; each test starts with no request recorded.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
abstract class OpenModule {
    protected SimModule sim;
    protected int fd;

    @BeforeAll
    void start() {
        sim = new SimModule();
        sim.answerAll(0, DATA);
        fd = Bridge.KELPRA.open(sim.devicePath(), 3);
        assertTrue(fd >= 0, "open " + sim.devicePath());
    }

    @AfterAll
    void stop() {
        Bridge.KELPRA.run("UhfClosePort", fd);
        sim.close();
    }

    @BeforeEach
    void clear() { sim.clearRequests(); }
}
