package com.kelo.rq57sdk.bench;

import com.kelo.rq57sdk.RQ57;
import com.kelo.rq57sdk.RQ57Data;

/**
 * The JNI ranging round trip in the JVM: {@code ranging()} called in a loop on
 * the i2c-dev emulation with virtual sleeps, beside {@code getCalibData()}, a
 * native with no bus traffic (call, array allocation, copy).
 *
 * <p>Run with LD_PRELOAD=librq57sim_i2cdev.so. Prints key=value lines.
 * Arguments: warm-up calls, measured calls (the C++ reference must use the
 * same two numbers so that both drive the sensor through the same samples).
 */
public final class RangingBench {
    private RangingBench() {}

    public static void main(String[] args) {
        final int warmup = args.length > 0 ? Integer.parseInt(args[0]) : 2000;
        final int calls = args.length > 1 ? Integer.parseInt(args[1]) : 20000;
        RQ57 sensor = new RQ57();
        int rc = sensor.init(1, RQ57.MODE_CONTINUOUS);
        if (rc != 0) {
            System.err.println("init failed: " + rc);
            System.exit(1);
        }
        long sink = 0;
        for (int i = 0; i < warmup; ++i) sink += sensor.ranging().dist;
        long t0 = System.nanoTime();
        for (int i = 0; i < calls; ++i) {
            RQ57Data d = sensor.ranging();
            sink += d.dist + d.amp + d.exp;
        }
        long t1 = System.nanoTime();

        final int calibCalls = 200000;
        for (int i = 0; i < calibCalls; ++i) sink += sensor.getCalibData()[0];
        long t2 = System.nanoTime();
        for (int i = 0; i < calibCalls; ++i) sink += sensor.getCalibData()[1];
        long t3 = System.nanoTime();

        System.out.println("warmup=" + warmup);
        System.out.println("calls=" + calls);
        System.out.printf("ranging_us_per_call=%.3f%n", (t1 - t0) / 1e3 / calls);
        System.out.printf("getcalibdata_us_per_call=%.3f%n", (t3 - t2) / 1e3 / calibCalls);
        System.out.println("sink=" + sink);
    }
}
