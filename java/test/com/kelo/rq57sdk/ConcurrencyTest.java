package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.jupiter.api.Test;

/**
 * Two Java threads calling natives at once: one ranging, one handing in
 * calibration blocks. The natives run one at a time, so the transfers of one
 * call never mix with those of another, every block handed in reaches the
 * sensor whole, and the sensor ends with the last one.
 */
class ConcurrencyTest {
    private static final int CALLS = 150;
    /** One block transfer: every 16-bit value of the block, both bytes. */
    private static final int BLOCK_WRITES = 2 * CalibBlock.REGISTERS.length;

    @Test
    void rangingAndSetCalibDataFromTwoThreadsNeverInterleave() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,distance=800"), "init 1 0", "race " + CALLS, "get");
        assertEquals(0, r.exitCode, Child.tail(r.err));
        assertEquals(0, r.status(0), r.err);
        assertEquals("sets=" + CALLS + " readings=" + CALLS, r.result(1));

        Set<Integer> blockRegs = new HashSet<>();
        for (int[] f : CalibBlock.REGISTERS) {
            blockRegs.add(f[1]);
            blockRegs.add(f[1] + 1);
        }
        // Runs of consecutive writes to the block's registers: whole transfers only.
        List<Integer> runs = new ArrayList<>();
        int run = 0;
        for (Bus.Access a : Bus.accesses(r.traffic(1))) {
            if (!a.read() && blockRegs.contains(a.reg())) {
                run++;
            } else if (run > 0) {
                runs.add(run);
                run = 0;
            }
        }
        if (run > 0) runs.add(run);
        List<Integer> broken = runs.stream().filter(n -> n % BLOCK_WRITES != 0).toList();
        assertTrue(broken.isEmpty(), "block transfers cut by other traffic, runs of " + broken);
        assertEquals(CALLS * BLOCK_WRITES, runs.stream().mapToInt(Integer::intValue).sum());

        byte[] last = NativeDriver.pattern(RQ57.CALIB_DATA_SIZE, CALLS - 1);
        assertArrayEquals(last, CalibBlock.parse(r.result(2)), "the host's block is the last one handed in");
        for (int[] f : CalibBlock.REGISTERS) {
            assertEquals(CalibBlock.word(last, f[0]), r.directWord(f[1]), "register 0x" + Integer.toHexString(f[1]));
        }
    }
}
