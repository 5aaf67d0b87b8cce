package com.kelo.rq57sdk;

import java.util.HexFormat;

/** Where the calibration block's values live in the sensor. */
final class CalibBlock {
    /** Block byte offset and direct register (low byte) of each 16-bit value sent to the sensor. */
    static final int[][] REGISTERS = {
        {0, 0x41}, {2, 0x43}, {4, 0x54}, {6, 0x3F}, {8, 0x56}, {10, 0x5C}, {12, 0x58}, {14, 0x79}, {16, 0x7B},
        {18, 0x5F}, {20, 0x61}, {22, 0x63}, {24, 0x65}, {26, 0x67}, {28, 0x69}, {30, 0x6B}, {32, 0x6D},
        {34, 0x6F}, {36, 0x71},
    };
    /** Bytes 0..37 come from the sensor. */
    static final int FROM_SENSOR = 38;
    static final int XT_AMP_VAL = 56;

    static byte[] parse(String hex) {
        return HexFormat.of().parseHex(hex);
    }

    static int word(byte[] block, int offset) {
        return (block[offset] & 0xFF) | ((block[offset + 1] & 0xFF) << 8);
    }

    static long u32(byte[] block, int offset) {
        return word(block, offset) | ((long) word(block, offset + 2) << 16);
    }

    private CalibBlock() {}
}
