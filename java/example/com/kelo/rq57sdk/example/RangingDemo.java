package com.kelo.rq57sdk.example;

import com.kelo.rq57sdk.RQ57;
import com.kelo.rq57sdk.RQ57Data;

/**
 * Initialises the sensor, takes a few readings and prints them.
 *
 * <pre>java -Djava.library.path=LIBDIR -cp rq57sdk.jar:rq57sdk-example.jar \
 *     com.kelo.rq57sdk.example.RangingDemo [bus [mode [count]]]</pre>
 */
public final class RangingDemo {
    private RangingDemo() {}

    public static void main(String[] args) {
        int bus = args.length > 0 ? Integer.parseInt(args[0]) : 1;
        int mode = args.length > 1 ? Integer.parseInt(args[1]) : RQ57.MODE_SINGLE_SHOT;
        int count = args.length > 2 ? Integer.parseInt(args[2]) : 10;

        RQ57 sensor = new RQ57();
        int status = sensor.init(bus, mode);
        if (status != 0) {
            System.err.println("init on /dev/i2c-" + bus + " failed: " + status);
            System.exit(1);
        }
        if (mode == RQ57.MODE_CONTINUOUS) sensor.startMeasurement();
        for (int i = 0; i < count; i++) {
            RQ57Data d = sensor.ranging();
            String dist = d.hasDistance() ? (int) d.dist + " mm"
                    : (d.dist == RQ57Data.NO_TARGET ? "no target" : "saturated");
            System.out.println("reading " + i + ": " + dist + ", amplitude " + (int) d.amp
                    + ", exposure " + (int) d.exp + " us");
        }
        if (mode == RQ57.MODE_CONTINUOUS) sensor.stopMeasurement();
    }
}
