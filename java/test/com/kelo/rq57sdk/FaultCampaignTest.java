package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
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

    private static boolean isWrite(String request, int reg) {
        return request.matches(String.format("rdwr fd=\\d+ msgs=1 \\[55 0000 2 %02x\\p{XDigit}{2}\\] -> 1", reg));
    }

    private static boolean isWrite(String request, int reg, int value) {
        return request.matches(String.format("rdwr fd=\\d+ msgs=1 \\[55 0000 2 %02x%02x\\] -> 1", reg, value));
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

    // init reports only what it checks itself: an invalid mode, a sensor that
    // never boots, and no valid frequency code. A failed read of OTP byte 7's
    // data leaves the frequency unknown: -1. Every other failure is ignored: 0.
    @Test
    void initWithEveryRequestFailing() {
        Child.Result healthy = Child.run(Map.of(), "init 1 0");
        assertEquals(0, healthy.status(0), Child.tail(healthy.err));
        List<String> req = requests(healthy, 0);
        int freqData = -1;
        for (int i = 0; i + 1 < req.size(); i++) {
            if (isWrite(req.get(i), 0x01, 0x07)) {
                for (int j = i + 1; j < req.size(); j++) {
                    if (isRead(req.get(j), 0x52)) {
                        freqData = j;
                        break;
                    }
                }
                break;
            }
        }
        assertTrue(freqData > 0, "no read of OTP byte 7 in " + req);
        final int otpFreq = freqData;
        long bound = endUs(healthy) + POLL_CAP_US;

        List<Run> runs = runAll(everyPoint(req.size()), k -> Child.run(failing("", k), "init 1 0", "ranging"));
        List<String> wrong = new ArrayList<>();
        for (Run run : runs) {
            Child.Result r = run.result();
            int expected = run.point() == otpFreq ? -1 : 0;
            if (r.exitCode != 0 || r.status(0) != expected || !r.result(1).startsWith("dist=") || endUs(r) > bound)
                wrong.add("request " + run.point() + " (" + req.get(run.point()) + "): exit " + r.exitCode + ", init "
                        + r.result(0) + " (expected " + expected + "), ranging " + r.result(1) + ", " + endUs(r) + " us");
        }
        MATRIX.add("JVM fault matrix: init x " + req.size() + " requests: " + (runs.size() - wrong.size()) + " held");
        assertTrue(wrong.isEmpty(), String.join("\n", wrong));
    }

    // ranging has no status: it must always return a reading, in bounded time.
    @Test
    void rangingWithEveryRequestFailing() {
        for (int mode = 0; mode <= 1; mode++) {
            String init = "init 1 " + mode;
            Child.Result healthy = Child.run(Map.of(), init, "ranging", "ranging");
            assertTrue(healthy.result(1).startsWith("dist="), healthy.result(1));
            long first = requestsBefore(healthy, 1);
            int n = requests(healthy, 1).size();
            long bound = endUs(healthy) + 3 * POLL_CAP_US;  // a sample, a gray capture, a handshake
            List<Run> runs = runAll(everyPoint(n), k -> Child.run(failing("", first + k), init, "ranging", "ranging"));
            List<String> wrong = new ArrayList<>();
            for (Run run : runs) {
                Child.Result r = run.result();
                if (r.exitCode != 0 || !r.result(1).startsWith("dist=") || !r.result(2).startsWith("dist=") || endUs(r) > bound)
                    wrong.add("mode " + mode + " request " + run.point() + ": exit " + r.exitCode + ", " + r.result(1) + ", "
                            + endUs(r) + " us");
            }
            MATRIX.add("JVM fault matrix: ranging (mode " + mode + ") x " + n + " requests: " + (runs.size() - wrong.size())
                    + " held");
            assertTrue(wrong.isEmpty(), String.join("\n", wrong));
        }
    }

    /**
     * A calibration with one of its requests failing: it ends in time, reports
     * the failures it includes (`reported` says which), and the block bytes it
     * does not own come back as handed in.
     */
    private void calibrationCampaign(String name, String scene, String command, int ownedFirst, int ownedLast,
            java.util.function.BiPredicate<List<String>, Integer> reported) {
        String[] commands = {"init 1 0", "set 96/7", command, "get"};
        Child.Result healthy = Child.run(Map.of("RQ57_SIM", scene), commands);
        assertEquals(0, healthy.status(2), name + " fails on a healthy sensor: " + Child.tail(healthy.err));
        long first = requestsBefore(healthy, 2);
        List<String> req = requests(healthy, 2);
        // Every flag poll of the flow may run out once, and a DRNU sweep may restart once.
        long bound = 2 * endUs(healthy) + 12 * POLL_CAP_US;
        byte[] given = NativeDriver.pattern(96, 7);

        List<Integer> points = spread(req.size(), 40, 40);
        List<Run> runs = runAll(points, k -> Child.run(failing(scene, first + k), commands));
        List<String> wrong = new ArrayList<>();
        for (Run run : runs) {
            Child.Result r = run.result();
            String why = null;
            if (r.exitCode != 0) why = "exit " + r.exitCode;
            else if (endUs(r) > bound) why = "took " + endUs(r) + " us of " + bound;
            else if (reported.test(req, run.point()) && r.status(2) == 0) why = "failure reported as success";
            else {
                byte[] back = CalibBlock.parse(r.result(3));
                for (int i = 0; i < 96 && why == null; i++) {
                    if ((i < ownedFirst || i > ownedLast) && back[i] != given[i] && !(name.equals("DRNU") && i < 54))
                        why = "block byte " + i + " changed";
                }
            }
            if (why != null) wrong.add(name + " request " + run.point() + " (" + req.get(run.point()) + "): " + why);
        }
        MATRIX.add("JVM fault matrix: " + name + " calibration x " + runs.size() + " of " + req.size() + " requests: "
                + (runs.size() - wrong.size()) + " held");
        assertTrue(wrong.isEmpty(), String.join("\n", wrong));
    }

    // DRNU calibration: the preparation (seven writes), the block transfer
    // (38 writes ending at ct_calib_amp) and the final range-mode write are
    // reported; the rest follows the data. Its block bytes are 0..53 and 56..59.
    @Test
    void drnuCalibrationWithRequestsFailing() {
        calibrationCampaign("DRNU", "distance=150", "calib", 56, 59, (req, k) -> {
            if (k < 7 || k == req.size() - 1) return true;
            int last = -1;
            for (int i = 0; i < req.size(); i++) if (isWrite(req.get(i), 0x7B)) last = i;
            return last >= 37 && k >= last - 37 && k <= last;
        });
    }

    // Crosstalk calibration: its 3D exposure (read of 0x3E, six mailbox writes,
    // the 16-bit exposure) and the last counted sample's clear are reported. It
    // owns only xt_amp_val, bytes 56..59.
    @Test
    void crosstalkCalibrationWithRequestsFailing() {
        calibrationCampaign("crosstalk", "distance=800,xtalk=30", "xtalk", 56, 59,
                (req, k) -> k < 9 || k == req.size() - 1);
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
                new Case("mailbox_never", "fault=mailbox_never", new String[] {"init 1 0", "ranging", "xtalk"},
                        new int[] {0, ANY, 0}),
                new Case("buf_never", "fault=buf_never", new String[] {"init 1 1", "ranging", "xtalk"},
                        new int[] {0, ANY, NONZERO}),
                new Case("gray_never", "fault=gray_never", new String[] {"init 1 0", "ranging", "xtalk"},
                        new int[] {0, ANY, 0}),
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
