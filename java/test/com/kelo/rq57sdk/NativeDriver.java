package com.kelo.rq57sdk;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HexFormat;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Runs in a child JVM of a test: executes the natives named on its command
 * line, one command per argument, and prints "I RESULT" for the I-th command
 * (0-based). Before each command it appends "mark I" to the emulation's
 * trace so that a test can cut the trace into the bus traffic of each call.
 *
 * <pre>
 * init B M         -> the status
 * ranging          -> "dist=D amp=A exp=E", or "null"
 * start, stop, calib, xtalk -> the status
 * set N[/SEED]     -> setCalibData with N bytes (SEED + 37 i) mod 256: the status
 * setnull          -> setCalibData(null): the status
 * load FILE        -> setCalibData with the file's bytes: the status
 * get              -> getCalibData as hex
 * save FILE        -> getCalibData into FILE: "saved"
 * initloop N       -> N inits alternating modes 0 and 1: how many gave 0
 * fuzz N/SEED      -> N random inits and blocks: "OK" or "MISMATCH ..."
 * race N           -> two threads at once, one ranging N times, one handing in
 *                     the blocks pattern(96, 0..N-1): "sets=S readings=R", S
 *                     the setCalibData that gave 0, R the non-null readings
 * </pre>
 * A command that throws prints "I threw CLASS".
 */
public final class NativeDriver {
    private static final HexFormat HEX = HexFormat.of();
    private static final RQ57 SENSOR = new RQ57();

    private NativeDriver() {}

    public static void main(String[] args) throws IOException {
        String trace = System.getenv("RQ57_SIM_TRACE");
        for (int i = 0; i < args.length; i++) {
            if (trace != null && !trace.isEmpty()) mark(trace, i);
            String result;
            try {
                result = run(args[i]);
            } catch (Throwable t) {
                result = "threw " + t.getClass().getName();
            }
            System.out.println(i + " " + result);
        }
        System.out.flush();
    }

    private static void mark(String trace, int index) throws IOException {
        try (FileOutputStream out = new FileOutputStream(trace, true)) {
            out.write(("mark " + index + "\n").getBytes(StandardCharsets.US_ASCII));
        }
    }

    static byte[] pattern(int length, int seed) {
        byte[] b = new byte[length];
        for (int i = 0; i < length; i++) b[i] = (byte) (seed + 37 * i);
        return b;
    }

    private static String run(String command) throws IOException, InterruptedException {
        String[] w = command.split(" ");
        switch (w[0]) {
            case "init":
                return Integer.toString(SENSOR.init(Integer.parseInt(w[1]), Integer.parseInt(w[2])));
            case "ranging":
                RQ57Data d = SENSOR.ranging();
                return d == null ? "null" : d.toString();
            case "start":
                return Integer.toString(SENSOR.startMeasurement());
            case "stop":
                return Integer.toString(SENSOR.stopMeasurement());
            case "calib":
                return Integer.toString(SENSOR.RQ57Calibration());
            case "xtalk":
                return Integer.toString(SENSOR.XTalkCalibration());
            case "set":
                String[] a = w[1].split("/");
                int seed = a.length > 1 ? Integer.parseInt(a[1]) : 1;
                return Integer.toString(SENSOR.setCalibData(pattern(Integer.parseInt(a[0]), seed)));
            case "setnull":
                return Integer.toString(SENSOR.setCalibData(null));
            case "load":
                return Integer.toString(SENSOR.setCalibData(Files.readAllBytes(Path.of(w[1]))));
            case "get":
                return HEX.formatHex(SENSOR.getCalibData());
            case "save":
                Files.write(Path.of(w[1]), SENSOR.getCalibData());
                return "saved";
            case "initloop":
                int zeros = 0;
                for (int i = 0, n = Integer.parseInt(w[1]); i < n; i++) if (SENSOR.init(1, i & 1) == 0) zeros++;
                return Integer.toString(zeros);
            case "fuzz":
                return fuzz(w[1]);
            case "race":
                return race(Integer.parseInt(w[1]));
            default:
                throw new IllegalArgumentException(command);
        }
    }

    // Both threads are released together, so their natives overlap.
    private static String race(int n) throws InterruptedException {
        CountDownLatch go = new CountDownLatch(1);
        AtomicInteger sets = new AtomicInteger();
        AtomicInteger readings = new AtomicInteger();
        Thread ranging = new Thread(() -> {
            awaitQuietly(go);
            for (int i = 0; i < n; i++) if (SENSOR.ranging() != null) readings.incrementAndGet();
        });
        Thread blocks = new Thread(() -> {
            awaitQuietly(go);
            for (int i = 0; i < n; i++) if (SENSOR.setCalibData(pattern(RQ57.CALIB_DATA_SIZE, i)) == 0) sets.incrementAndGet();
        });
        ranging.start();
        blocks.start();
        go.countDown();
        ranging.join();
        blocks.join();
        return "sets=" + sets.get() + " readings=" + readings.get();
    }

    private static void awaitQuietly(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    // Any int as bus number and mode, any array length or null: a code each
    // time, and the codes the natives promise for invalid input.
    private static String fuzz(String arg) {
        String[] a = arg.split("/");
        int n = Integer.parseInt(a[0]);
        Random random = new Random(Long.parseLong(a[1]));
        for (int i = 0; i < n; i++) {
            int bus = random.nextInt();
            int mode = random.nextInt(4) == 0 ? random.nextInt(2) : random.nextInt();
            int r = SENSOR.init(bus, mode);
            if ((mode < 0 || mode > 1) && r != -1) return "MISMATCH init(" + bus + "," + mode + ") = " + r;
            int len = random.nextInt(8) == 0 ? -1 : random.nextInt(200);
            byte[] block = len < 0 ? null : pattern(len, random.nextInt());
            int s = SENSOR.setCalibData(block);
            boolean bad = len <= 0 || len > RQ57.CALIB_DATA_SIZE;
            if (bad && s != -1) return "MISMATCH setCalibData(" + len + ") = " + s;
        }
        return "OK";
    }
}
