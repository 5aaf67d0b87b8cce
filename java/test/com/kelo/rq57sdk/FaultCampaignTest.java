package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.IntFunction;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;

/**
 * The fault campaign through the natives: the bridge's real transport in a
 * real JVM over the i2c-dev emulation. Each flow runs healthy once to count
 * its I2C_RDWR requests, then once per request with that request failing
 * (every request of init and ranging, a spread of each calibration's), and
 * once per flag that never rises. Every run must end, within the virtual
 * time its bounded waits allow, with the status the natives promise.
 */
class FaultCampaignTest {
    // A poll of 2000 reads 1 ms apart, each read followed by the transport's 1 ms.
    private static final long POLL_CAP_US = 2000L * 2000L + 10_000L;
    private static final int SAMPLED_POINTS = 48;
    private static final int DIST = 0x22;
    private static final int AMP = 0x5A;
    private static final List<String> MATRIX = Collections.synchronizedList(new ArrayList<>());

    private record Run(int point, Child.Result result) {}

    /** The requests of one command of a child, in order. */
    private static List<String> requests(Child.Result r, int command) {
        return r.traffic(command).stream().filter(l -> l.startsWith("rdwr ")).toList();
    }

    private static long requestsBefore(Child.Result r, int command) {
        long n = 0;
        for (int i = 0; i < command; i++) n += requests(r, i).size();
        return n;
    }

    /** The virtual time of the last event of the child, in us. */
    private static long endUs(Child.Result r) {
        long t = 0;
        for (String line : r.trace) {
            if (line.startsWith("t=")) t = Math.max(t, Long.parseLong(line.substring(2, line.indexOf(' '))));
        }
        return t;
    }

    private static boolean isRead(String request, int reg) {
        return request.matches(String.format("rdwr fd=\\d+ msgs=2 \\[55 0000 1 %02x\\] .*", reg));
    }

    private static List<Run> runAll(List<Integer> points, IntFunction<Child.Result> one) {
        ExecutorService pool = Executors.newFixedThreadPool(Math.max(2, Runtime.getRuntime().availableProcessors()));
        try {
            List<Future<Run>> futures = new ArrayList<>();
            for (int p : points) futures.add(pool.submit(() -> new Run(p, one.apply(p))));
            List<Run> runs = new ArrayList<>();
            for (Future<Run> f : futures) runs.add(f.get());
            return runs;
        } catch (Exception e) {
            throw new AssertionError(e);
        } finally {
            pool.shutdownNow();
        }
    }

    private static List<Integer> everyPoint(int n) {
        List<Integer> p = new ArrayList<>();
        for (int i = 0; i < n; i++) p.add(i);
        return p;
    }

    /** The first and last requests of a flow, and a spread in between. */
    private static List<Integer> spread(int n, int head, int tail) {
        TreeSet<Integer> p = new TreeSet<>();
        for (int i = 0; i < Math.min(head, n); i++) p.add(i);
        for (int i = Math.max(0, n - tail); i < n; i++) p.add(i);
        for (int i = 0; i < SAMPLED_POINTS; i++) p.add((int) ((long) n * i / SAMPLED_POINTS));
        return new ArrayList<>(p);
    }

    private static Map<String, String> failing(String scene, long request) {
        return Map.of("RQ57_SIM", scene, "RQ57_SIM_IOCTL_FAIL", Long.toString(request));
    }

    @AfterAll
    static void printMatrix() {
        MATRIX.forEach(System.out::println);
    }

    // Every failed request of init fails it, with one error line naming what
    // failed, except a read of the boot probe, which the probe repeats. (A lost
    // OTP address write of byte 7 leaves the previous OTP byte in the data
    // register, which can name another frequency.) The reading after it is
    // still a reading, in bounded time.
    @Test
    void initWithEveryRequestFailing() {
        Child.Result healthy = Child.run(Map.of(), "init 1 0");
        assertEquals(0, healthy.status(0), Child.tail(healthy.err));
        List<String> req = requests(healthy, 0);
        long bound = endUs(healthy) + POLL_CAP_US;

        List<Run> runs = runAll(everyPoint(req.size()), k -> Child.run(failing("", k), "init 1 0", "ranging"));
        List<String> wrong = new ArrayList<>();
        for (Run run : runs) {
            Child.Result r = run.result();
            boolean probe = isRead(req.get(run.point()), 0x20);
            int expected = probe ? 0 : -1;
            long initErrors = r.logsWithTag("RQ57").stream()
                    .filter(l -> l.priority() == 'E' && l.text().startsWith("RQ57Init, ")).count();
            if (r.exitCode != 0 || r.status(0) != expected || initErrors != (probe ? 0 : 1)
                    || !r.result(1).startsWith("dist=") || endUs(r) > bound)
                wrong.add("request " + run.point() + " (" + req.get(run.point()) + "): exit " + r.exitCode + ", init "
                        + r.result(0) + " (expected " + expected + "), " + initErrors + " init error lines, ranging "
                        + r.result(1) + ", " + endUs(r) + " us");
        }
        MATRIX.add("JVM fault matrix: init x " + req.size() + " requests: " + (runs.size() - wrong.size()) + " held");
        assertTrue(wrong.isEmpty(), String.join("\n", wrong));
    }

    // ranging has no status: it must always return a reading, in bounded time,
    // and a sample whose distance or amplitude could not be read is no
    // distance: 65300 with amplitude 0, never the registers' stale or zero bytes.
    @Test
    void rangingWithEveryRequestFailing() {
        for (int mode = 0; mode <= 1; mode++) {
            String init = "init 1 " + mode;
            Child.Result healthy = Child.run(Map.of(), init, "ranging", "ranging");
            assertTrue(healthy.result(1).startsWith("dist="), healthy.result(1));
            long first = requestsBefore(healthy, 1);
            int n = requests(healthy, 1).size();
            long bound = endUs(healthy) + 3 * POLL_CAP_US;  // a sample, a gray capture, a handshake
            List<String> req = requests(healthy, 1);
            List<Run> runs = runAll(everyPoint(n), k -> Child.run(failing("", first + k), init, "ranging", "ranging"));
            List<String> wrong = new ArrayList<>();
            for (Run run : runs) {
                Child.Result r = run.result();
                String failed = req.get(run.point());
                boolean sampleRead = isRead(failed, DIST) || isRead(failed, DIST + 1) || isRead(failed, AMP)
                        || isRead(failed, AMP + 1);
                if (r.exitCode != 0 || !r.result(1).startsWith("dist=") || !r.result(2).startsWith("dist=") || endUs(r) > bound
                        || (sampleRead && !r.result(1).startsWith("dist=65300 amp=0 ")))
                    wrong.add("mode " + mode + " request " + run.point() + " (" + failed + "): exit " + r.exitCode + ", "
                            + r.result(1) + ", " + endUs(r) + " us");
            }
            MATRIX.add("JVM fault matrix: ranging (mode " + mode + ") x " + n + " requests: " + (runs.size() - wrong.size())
                    + " held");
            assertTrue(wrong.isEmpty(), String.join("\n", wrong));
        }
    }

    /**
     * A calibration with one of its requests failing: it ends in time, reports
     * the failure, and the block comes back as it was before, in the host's
     * copy and on the chip.
     */
    private void calibrationCampaign(String name, String scene, String command) {
        String[] commands = {"init 1 0", "get", command, "get"};
        Child.Result healthy = Child.run(Map.of("RQ57_SIM", scene), commands);
        assertEquals(0, healthy.status(2), name + " fails on a healthy sensor: " + Child.tail(healthy.err));
        long first = requestsBefore(healthy, 2);
        List<String> req = requests(healthy, 2);
        // Every flag poll of the flow may run out once, and a DRNU sweep may restart once.
        long bound = 2 * endUs(healthy) + 12 * POLL_CAP_US;

        List<Integer> points = spread(req.size(), 40, 40);
        List<Run> runs = runAll(points, k -> Child.run(failing(scene, first + k), commands));
        List<String> wrong = new ArrayList<>();
        for (Run run : runs) {
            Child.Result r = run.result();
            String why = null;
            byte[] given = r.exitCode == 0 ? CalibBlock.parse(r.result(1)) : null;
            if (r.exitCode != 0) why = "exit " + r.exitCode;
            else if (endUs(r) > bound) why = "took " + endUs(r) + " us of " + bound;
            else if (r.status(2) == 0) why = "failure reported as success";
            else if (!Arrays.equals(given, CalibBlock.parse(r.result(3)))) why = "the host's block changed";
            else {
                for (int[] f : CalibBlock.REGISTERS) {
                    if (why == null && r.directWord(f[1]) != CalibBlock.word(given, f[0]))
                        why = "register 0x" + Integer.toHexString(f[1]) + " not put back";
                }
            }
            if (why != null) wrong.add(name + " request " + run.point() + " (" + req.get(run.point()) + "): " + why);
        }
        MATRIX.add("JVM fault matrix: " + name + " calibration x " + runs.size() + " of " + req.size() + " requests: "
                + (runs.size() - wrong.size()) + " held");
        assertTrue(wrong.isEmpty(), String.join("\n", wrong));
    }

    @Test
    void drnuCalibrationWithRequestsFailing() {
        calibrationCampaign("DRNU", "distance=150", "calib");
    }

    // A dark target at 0.8 m: brighter ones saturate the calibration's samples.
    @Test
    void crosstalkCalibrationWithRequestsFailing() {
        calibrationCampaign("crosstalk", "distance=800,reflectivity=0.02,xtalk=30", "xtalk");
    }

    // Flags that never rise, through every native flow.
    @Test
    void flagsThatNeverRise() {
        record Case(String fault, String scene, String[] commands, int[] expected) {}
        // expected: per command, the status (Integer.MIN_VALUE: any status, a reading for ranging; MAX_VALUE: non-zero)
        final int ANY = Integer.MIN_VALUE, NONZERO = Integer.MAX_VALUE;
        List<Case> cases = List.of(
                new Case("never_boot", "fault=never_boot", new String[] {"init 1 0", "ranging"}, new int[] {-1, ANY}),
                new Case("otp_busy", "fault=otp_busy", new String[] {"init 1 0", "ranging"}, new int[] {-1, ANY}),
                // Configuration reads TOF registers: without the mailbox init fails.
                new Case("mailbox_never", "fault=mailbox_never", new String[] {"init 1 0", "ranging"},
                        new int[] {-1, ANY}),
                new Case("buf_never", "fault=buf_never", new String[] {"init 1 1", "ranging", "xtalk"},
                        new int[] {0, ANY, NONZERO}),
                new Case("gray_never", "distance=800,reflectivity=0.02,fault=gray_never",
                        new String[] {"init 1 0", "ranging", "xtalk"}, new int[] {0, ANY, 0}),
                new Case("dcs_never", "distance=150,fault=dcs_never", new String[] {"init 1 0", "ranging", "calib"},
                        new int[] {0, ANY, NONZERO}));
        List<Run> runs = runAll(everyPoint(cases.size()), i -> Child.run(Map.of("RQ57_SIM", cases.get(i).scene()),
                cases.get(i).commands()));
        List<String> wrong = new ArrayList<>();
        for (Run run : runs) {
            Case c = cases.get(run.point());
            Child.Result r = run.result();
            if (r.exitCode != 0) {
                wrong.add(c.fault() + ": exit " + r.exitCode + Child.tail(r.err));
                continue;
            }
            for (int i = 0; i < c.commands().length; i++) {
                String got = r.result(i);
                int e = c.expected()[i];
                boolean ok = c.commands()[i].equals("ranging") ? got.startsWith("dist=")
                        : e == ANY || (e == NONZERO ? !got.equals("0") : got.equals(Integer.toString(e)));
                if (!ok) wrong.add(c.fault() + ": " + c.commands()[i] + " gave " + got);
            }
        }
        MATRIX.add("JVM fault matrix: flags x " + cases.size() + " worlds: " + (cases.size() - wrong.size()) + " held");
        assertTrue(wrong.isEmpty(), String.join("\n", wrong));
    }
}
