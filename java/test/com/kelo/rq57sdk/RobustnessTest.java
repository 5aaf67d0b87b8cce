package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Map;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Bad input and bad timing: a code or a Java exception, never a dead VM. */
class RobustnessTest {
    @Test
    void nativesBeforeInitReturnCodesWithoutTouchingTheBus() {
        Child.Result r = Child.run(Map.of(),
                "ranging", "start", "stop", "calib", "xtalk", "get", "set 96/3", "setnull", "get");

        assertEquals(0, r.exitCode, r.err);
        assertTrue(r.result(0).startsWith("dist="), r.result(0));
        assertNotEquals(0, r.status(1), "no transport installed: the core reports failed accesses");
        assertNotEquals(0, r.status(2));
        assertEquals(-3, r.status(3), "no modulation frequency known yet");
        assertEquals(-3, r.status(4));
        assertArrayEquals(new byte[RQ57.CALIB_DATA_SIZE], CalibBlock.parse(r.result(5)));
        assertNotEquals(0, r.status(6), "the block cannot reach a sensor");
        assertEquals(-1, r.status(7));
        assertArrayEquals(NativeDriver.pattern(96, 3), CalibBlock.parse(r.result(8)), "the host copy took it");
        assertTrue(r.trace.stream().noneMatch(l -> l.contains(" open ") || l.contains(" rdwr ")), "no bus");
    }

    @Test
    void thousandInitsAllSucceedOnOneOpenBus() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0", "RQ57_SIM_TRACE", ""), "initloop 1000", "ranging");

        assertEquals(0, r.exitCode, Child.tail(r.err));
        assertEquals(1000, r.status(0));
        assertTrue(r.result(1).startsWith("dist="), r.result(1));
    }

    @Test
    void anyBusModeAndArrayGiveTheirCodes() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0", "RQ57_SIM_TRACE", ""), "fuzz 300/20240601", "get");

        assertEquals(0, r.exitCode, Child.tail(r.err));
        assertEquals("OK", r.result(0));
        assertEquals(RQ57.CALIB_DATA_SIZE * 2, r.result(1).length());
    }

    // Without the result class the reading cannot be built: ranging throws in
    // Java and the VM goes on.
    @Test
    void missingResultClassIsAJavaException(@TempDir Path dir) throws IOException {
        String entry = "com/kelo/rq57sdk/RQ57.class";
        try (JarFile jar = new JarFile(System.getProperty("rq57.jar")); InputStream in = jar.getInputStream(jar.getEntry(entry))) {
            Path target = dir.resolve(entry);
            Files.createDirectories(target.getParent());
            Files.copy(in, target);
        }
        String testsJar = Arrays.stream(System.getProperty("java.class.path").split(File.pathSeparator))
                .filter(p -> p.endsWith("rq57sdk-tests.jar")).findFirst().orElseThrow();
        Child.Result r = Child.runWith(dir + File.pathSeparator + testsJar, Map.of("RQ57_SIM", "boot_ms=0"),
                "init 1 0", "ranging", "get");

        assertEquals(0, r.exitCode, r.err);
        assertEquals(0, r.status(0));
        assertEquals("threw java.lang.NoClassDefFoundError", r.result(1));
        assertEquals(RQ57.CALIB_DATA_SIZE * 2, r.result(2).length(), "the natives go on working");
    }
}
