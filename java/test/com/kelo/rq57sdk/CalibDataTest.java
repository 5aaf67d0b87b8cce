package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.Arrays;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** setCalibData / getCalibData: the host's block and the sensor's registers. */
class CalibDataTest {
    private static final Map<String, String> SENSOR = Map.of("RQ57_SIM", "boot_ms=0");

    @Test
    void blockAfterInitHoldsTheSensorsValuesAndZeros() {
        Child.Result r = Child.run(SENSOR, "init 1 0", "get");
        assertEquals(0, r.status(0), r.err);

        byte[] block = CalibBlock.parse(r.result(1));
        assertEquals(RQ57.CALIB_DATA_SIZE, block.length);
        for (int[] f : CalibBlock.REGISTERS) {
            assertEquals(r.directWord(f[1]), CalibBlock.word(block, f[0]), "block byte " + f[0]);
        }
        assertArrayEquals(new byte[RQ57.CALIB_DATA_SIZE - CalibBlock.FROM_SENSOR],
                Arrays.copyOfRange(block, CalibBlock.FROM_SENSOR, RQ57.CALIB_DATA_SIZE));
        assertEquals(List.of(), r.traffic(1), "getCalibData reads the host's copy");
    }

    @Test
    void badLengthsAreRefusedAndChangeNothing() {
        Child.Result r = Child.run(SENSOR, "init 1 0", "get", "set 0", "set 97", "setnull", "set 500", "get");
        assertEquals(0, r.status(0), r.err);

        int[] lengths = {0, 97, 0, 500};
        for (int i = 0; i < lengths.length; i++) {
            assertEquals(-1, r.status(2 + i));
            assertEquals(List.of(), r.traffic(2 + i), "nothing sent for length " + lengths[i]);
        }
        assertEquals(r.result(1), r.result(6), "the block is unchanged");
        List<Child.Log> errors = r.logsWithTag("RQ57").stream().filter(l -> l.priority() == 'E').toList();
        assertEquals(Arrays.stream(lengths)
                        .mapToObj(n -> new Child.Log("RQ57", 'E', "RQ57SetCalibData, calibration data len(" + n + ") error"))
                        .toList(),
                errors);
    }

    @Test
    void shortBlockIsPaddedWithZerosAndSent() {
        Child.Result r = Child.run(SENSOR, "init 1 0", "set 20/5", "get");
        assertEquals(0, r.status(0), r.err);
        assertEquals(0, r.status(1));

        byte[] expected = Arrays.copyOf(NativeDriver.pattern(20, 5), RQ57.CALIB_DATA_SIZE);
        byte[] block = CalibBlock.parse(r.result(2));
        assertArrayEquals(expected, block);
        // Every value goes to its register pair, in the sensor at the end.
        for (int[] f : CalibBlock.REGISTERS) {
            assertEquals(CalibBlock.word(expected, f[0]), r.directWord(f[1]), "register 0x" + Integer.toHexString(f[1]));
        }
    }

    @Test
    void fullBlockReplacesEverything() {
        Child.Result r = Child.run(SENSOR, "init 1 0", "set 96/9", "get");
        assertEquals(0, r.status(1), r.err);

        byte[] expected = NativeDriver.pattern(96, 9);
        assertArrayEquals(expected, CalibBlock.parse(r.result(2)));
        for (int[] f : CalibBlock.REGISTERS) {
            assertEquals(CalibBlock.word(expected, f[0]), r.directWord(f[1]), "register 0x" + Integer.toHexString(f[1]));
        }
    }
}
