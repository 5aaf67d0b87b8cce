package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Forty readings through the natives in a real JVM, over the i2c-dev
 * emulation, with one I2C_RDWR request failing per child: a spread of the
 * requests of the readings (each child costs a JVM). A reading is within the
 * healthy run's spread, or a failed one (65300 with amplitude 0); never a
 * wrong distance and never a sentinel with an amplitude, and from the second
 * reading after the fault on every reading is right.
 */
class ReadingFaultsTest {
    private static final int READINGS = 40;
    private static final int POINTS = 40;
    private static final int NOISE_MM = 3;

    private static String[] commands(String first, String... then) {
        List<String> c = new ArrayList<>(List.of(first));
        c.addAll(List.of(then));
        for (int i = 0; i < READINGS; i++) c.add("ranging");
        return c.toArray(String[]::new);
    }

    private static List<String> requests(Child.Result r, int command) {
        return r.traffic(command).stream().filter(l -> l.startsWith("rdwr ")).toList();
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "single, 'distance=800', 0, ''",
        "continuous, 'distance=800', 1, ''",
        "after crosstalk calibration, 'distance=800,xtalk=30,reflectivity=0.012', 0, xtalk",
    })
    void everyReadingIsRightOrFailedAndRightAgainWithinTwoSamples(String what, String scene, int mode, String before)
            throws Exception {
        String[] prefix = before.isEmpty() ? new String[0] : new String[] {before};
        String[] c = commands("init 1 " + mode, prefix);
        int firstReading = 1 + prefix.length;
        Child.Result healthy = Child.run(Map.of("RQ57_SIM", scene), c);
        int low = Integer.MAX_VALUE, high = 0;
        long start = 0;
        for (int i = 0; i < firstReading; i++) start += requests(healthy, i).size();
        List<Long> ends = new ArrayList<>();
        long n = 0;
        // The first readings after a crosstalk calibration saturate at its exposure: the
        // spread is that of the settled ones.
        for (int i = firstReading; i < c.length; i++) {
            n += requests(healthy, i).size();
            ends.add(n);
            RangingTest.Reading r = RangingTest.Reading.parse(healthy.result(i));
            if (i < firstReading + 5) continue;
            assertTrue(r.dist() < RQ57Data.NO_TARGET, what + ": healthy reading " + i + " " + r);
            low = Math.min(low, r.dist() - NOISE_MM);
            high = Math.max(high, r.dist() + NOISE_MM);
        }
        TreeSet<Long> points = new TreeSet<>();
        for (int p = 0; p < POINTS; p++) points.add(n * p / POINTS);

        ExecutorService pool = Executors.newFixedThreadPool(Math.max(2, Runtime.getRuntime().availableProcessors() / 2));
        List<Future<Child.Result>> runs = new ArrayList<>();
        final long first = start;
        for (long k : points)
            runs.add(pool.submit(() -> Child.run(
                    Map.of("RQ57_SIM", scene, "RQ57_SIM_IOCTL_FAIL", Long.toString(first + k)), c)));
        List<String> wrong = new ArrayList<>();
        int bad = 0, at = 0;
        for (long k : points) {
            Child.Result r = runs.get(at++).get();
            int faultReading = 0;
            while (faultReading < ends.size() && k >= ends.get(faultReading)) faultReading++;
            boolean fine = true;
            for (int i = 0; i < READINGS; i++) {
                RangingTest.Reading got = RangingTest.Reading.parse(r.result(firstReading + i));
                boolean failed = got.dist() == RQ57Data.NO_TARGET && got.amp() == 0;
                boolean right = got.dist() >= low && got.dist() <= high;
                // Saturated at the calibration's exposure, as in the healthy run.
                boolean settling = i < 5 && !before.isEmpty() && got.dist() == RQ57Data.SATURATED;
                if (right || settling || (failed && i < faultReading + 2)) continue;
                fine = false;
                wrong.add(what + ": request " + (first + k) + " failing: reading " + i + " " + got + " (fault in reading "
                        + faultReading + ", healthy " + (low + NOISE_MM) + ".." + (high - NOISE_MM) + ")");
            }
            if (!fine) bad++;
        }
        pool.shutdownNow();
        System.out.println("reading faults (JVM): " + what + ": " + points.size() + " fault points of " + n + " requests, "
                + bad + " with a wrong, misreported or still failed reading");
        assertTrue(wrong.isEmpty(), String.join("\n", wrong.subList(0, Math.min(10, wrong.size()))));
    }
}
