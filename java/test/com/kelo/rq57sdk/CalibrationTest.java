package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The DRNU and crosstalk calibrations through the natives, and a block kept across runs. */
class CalibrationTest {
    // A dark target at 0.8 m behind a cover glass: what the crosstalk calibration faces.
    private static final Map<String, String> XTALK_SCENE =
            Map.of("RQ57_SIM", "boot_ms=0,distance=800,reflectivity=0.02,xtalk=35");

    @Test
    void crosstalkCalibrationStoresTheCrosstalkOnlyInTheBlock() {
        Child.Result r = Child.run(XTALK_SCENE, "init 1 0", "get", "xtalk", "get");
        assertEquals(0, r.status(0), r.err);
        assertEquals(0, r.status(2));

        byte[] before = CalibBlock.parse(r.result(1));
        byte[] after = CalibBlock.parse(r.result(3));
        long xt = CalibBlock.u32(after, CalibBlock.XT_AMP_VAL);
        // Hundredths of the crosstalk amplitude at 12000 us: the scene's 35, roughly.
        assertTrue(xt > 2500 && xt < 4500, "xt_amp_val " + xt);
        byte[] rest = after.clone();
        Arrays.fill(rest, CalibBlock.XT_AMP_VAL, CalibBlock.XT_AMP_VAL + 4, (byte) 0);
        assertArrayEquals(before, rest, "nothing else changes");
        assertTrue(r.logsWithTag("RQ57").contains(new Child.Log("RQ57", 'I', "XTalkCalibration")));
    }

    @Test
    void drnuCalibrationWritesACheckedBlockToTheSensor() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0"), "init 1 0", "get", "calib", "get");
        assertEquals(0, r.status(0), r.err);
        assertEquals(0, r.status(2), "calibration status");

        byte[] before = CalibBlock.parse(r.result(1));
        byte[] after = CalibBlock.parse(r.result(3));
        assertNotEquals(Arrays.toString(before), Arrays.toString(after));
        for (int i = 1; i < 16; i++) {
            assertTrue(CalibBlock.word(after, 18 + 2 * i) > CalibBlock.word(after, 16 + 2 * i), "DRNU rises at " + i);
        }
        for (int[] f : CalibBlock.REGISTERS) {
            assertEquals(CalibBlock.word(after, f[0]), r.directWord(f[1]), "register 0x" + Integer.toHexString(f[1]));
        }
        assertTrue(r.logsWithTag("RQ57").contains(new Child.Log("RQ57", 'I', "RQ57Calibration")));
    }

    // The DRNU calibration faces a brighter target than the crosstalk
    // calibration, so the block travels through three JVMs: calibrate DRNU and
    // save; restore, calibrate crosstalk and save; restore in a fresh sensor.
    @Test
    void blockSavedInOneJvmRestoresTheSameSensorInAFreshOne(@TempDir Path dir) throws IOException {
        Path drnu = dir.resolve("drnu.bin");
        Path full = dir.resolve("full.bin");
        Child.Result calibrated = Child.run(Map.of("RQ57_SIM", "boot_ms=0"), "init 1 0", "calib", "save " + drnu);
        assertEquals(0, calibrated.status(1), calibrated.err);
        Child.Result crosstalk = Child.run(XTALK_SCENE, "init 1 0", "load " + drnu, "xtalk", "save " + full);
        assertEquals(0, crosstalk.status(1), crosstalk.err);
        assertEquals(0, crosstalk.status(2));
        byte[] block = Files.readAllBytes(full);
        assertEquals(RQ57.CALIB_DATA_SIZE, block.length);
        assertNotEquals(0, CalibBlock.u32(block, CalibBlock.XT_AMP_VAL), "crosstalk calibrated");

        Child.Result restored = Child.run(Map.of("RQ57_SIM", "boot_ms=0"), "init 1 0", "get", "load " + full, "get");
        assertEquals(0, restored.status(2), restored.err);
        assertNotEquals(restored.result(1), restored.result(3), "a fresh sensor had other values");
        assertArrayEquals(block, CalibBlock.parse(restored.result(3)), "the whole block, crosstalk included");
        for (int[] f : CalibBlock.REGISTERS) {
            for (int reg : new int[] {f[1], f[1] + 1}) {
                assertEquals(calibrated.direct.get(reg), restored.direct.get(reg), "register 0x" + Integer.toHexString(reg));
            }
        }
    }
}
