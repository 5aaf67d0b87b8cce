package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * ranging: millimetres, amplitude and exposure as the sensor delivered them.
 * The sample a reading reports is the first distance and amplitude read of its
 * call; auto-exposure may take further samples afterwards.
 */
class RangingTest {
    private static final int FREQ_MHZ = 24;
    private static final int DIST = 0x22;
    private static final int AMP = 0x5A;
    private static final int EXP3D = 0x7D;
    private static final int MEAS_STATUS = 0x3C;
    private static final int CONFIGURED_EXP_US = 100;
    private static final int SAMPLES = 8;

    record Reading(int dist, int amp, int exp) {
        static Reading parse(String s) {
            String[] w = s.split(" ");
            assertEquals(3, w.length, s);
            return new Reading(value(w[0], "dist"), value(w[1], "amp"), value(w[2], "exp"));
        }

        private static int value(String field, String name) {
            assertTrue(field.startsWith(name + "="), field);
            return Integer.parseInt(field.substring(name.length() + 1));
        }
    }

    private static String[] initAndRange(int mode, int samples) {
        String[] c = new String[samples + 1];
        c[0] = "init 1 " + mode;
        for (int i = 1; i <= samples; i++) c[i] = "ranging";
        return c;
    }

    // Before a crosstalk calibration the correction re-quantises the raw
    // distance through whole millimetres (possibly one lower); the bridge then
    // converts with truncating integer division.
    private static Set<Integer> expectedMillimetres(int raw) {
        int mm = raw * 5 / FREQ_MHZ;
        return Set.of(mm * FREQ_MHZ / 5 * 5 / FREQ_MHZ, Math.max(mm - 1, 0) * FREQ_MHZ / 5 * 5 / FREQ_MHZ);
    }

    @ParameterizedTest(name = "target at {0} mm")
    @ValueSource(ints = {200, 1234, 3000})
    void readingsAreTruncatedMillimetresOfTheSampleWithItsAmplitudeAndExposure(int mm) {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,distance=" + mm), initAndRange(0, SAMPLES));
        assertEquals(0, r.status(0), r.err);

        int exp = CONFIGURED_EXP_US;
        int distances = 0;
        for (int i = 1; i <= SAMPLES; i++) {
            List<String> t = r.traffic(i);
            Reading got = Reading.parse(r.result(i));
            int raw = Bus.firstReadWord(t, DIST);
            int written = Bus.lastWriteWord(t, EXP3D);
            if (written >= 0) exp = written;
            assertEquals(Bus.firstReadWord(t, AMP), got.amp(), "amplitude as read, sample " + i);
            assertEquals(exp, got.exp(), "exposure after auto-exposure, sample " + i);
            if (raw == RQ57Data.NO_TARGET || raw == RQ57Data.SATURATED) continue;  // while AE settles
            distances++;
            assertTrue(expectedMillimetres(raw).contains(got.dist()),
                    "raw " + raw + " gave " + got.dist() + " mm, sample " + i);
            assertNotEquals("usleep 5000", t.get(t.size() - 1), "no pause after a distance");
        }
        assertTrue(distances >= SAMPLES / 2, "auto-exposure settles within a few samples: " + r.out);
    }

    // A dark target far away gives no distance at first; auto-exposure then
    // opens up while the target comes close quickly, and the receiver saturates.
    @Test
    void sentinelsPassUnchangedAfterAFiveMillisecondPause() {
        int samples = 4;
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,distance=6000,reflectivity=0.2,speed=-8000"),
                initAndRange(0, samples));
        assertEquals(0, r.status(0), r.err);

        Set<Integer> seen = new java.util.HashSet<>();
        int exp = CONFIGURED_EXP_US;
        for (int i = 1; i <= samples; i++) {
            List<String> t = r.traffic(i);
            Reading got = Reading.parse(r.result(i));
            int written = Bus.lastWriteWord(t, EXP3D);
            if (written >= 0) exp = written;
            int raw = Bus.firstReadWord(t, DIST);
            if (raw != RQ57Data.NO_TARGET && raw != RQ57Data.SATURATED) continue;
            seen.add(raw);
            assertEquals(raw, got.dist(), "sample " + i);
            assertEquals(Bus.firstReadWord(t, AMP), got.amp(), "sample " + i);
            assertEquals(exp, got.exp(), "sample " + i);
            assertEquals("usleep 5000", t.get(t.size() - 1), "the pause comes last, sample " + i);
        }
        assertEquals(Set.of(RQ57Data.NO_TARGET, RQ57Data.SATURATED), seen, "the scene gives both sentinels: " + r.out);
    }

    // A sensor that leaves the bus, or one whose buffer-valid flag never rises,
    // gives no distance: no obstacle at 0 mm, no stale sample as a new one, and
    // auto-exposure learns nothing from it (the exposure stays where it was).
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "drop-off, boot_ms=0;distance=800;drop_ms=700",
        "buffer never valid, boot_ms=0;distance=800;fault=buf_never",
    })
    void aSampleThatCouldNotBeReadGivesNoDistanceAndKeepsTheExposure(String what, String scene) {
        int samples = 10;
        Child.Result r = Child.run(Map.of("RQ57_SIM", scene.replace(';', ',')), initAndRange(0, samples));
        assertEquals(0, r.status(0), r.err);

        int exp = CONFIGURED_EXP_US;
        int failed = 0;
        for (int i = 1; i <= samples; i++) {
            List<String> t = r.traffic(i);
            Reading got = Reading.parse(r.result(i));
            RQ57Data d = new RQ57Data((char) got.dist(), (char) got.amp(), (char) got.exp());
            boolean busFailed = t.stream().anyMatch(l -> l.contains("-> errno="));
            boolean neverValid = Bus.accesses(t).stream().filter(a -> a.read() && a.reg() == MEAS_STATUS).count() >= 2000;
            // A sensor that could not be put back is not asked again.
            boolean givenUp = Bus.accesses(t).isEmpty();
            if (!busFailed && !neverValid && !givenUp) {
                assertTrue(d.hasDistance(), what + ": sample " + i + " before the fault: " + got);
                exp = got.exp();
                continue;
            }
            failed++;
            assertFalse(d.hasDistance(), what + ": sample " + i + " " + got);
            assertEquals(RQ57Data.NO_TARGET, got.dist(), what + ": sample " + i);
            assertEquals(0, got.amp(), what + ": sample " + i);
            assertEquals(exp, got.exp(), what + ": the exposure stays, sample " + i);
            int sent = Bus.lastWriteWord(t, EXP3D);
            assertTrue(sent == -1 || sent == exp, what + ": only the exposure in force is sent back, sample " + i);
            assertEquals("usleep 5000", t.get(t.size() - 1), what + ": the pause of a sample without distance");
        }
        assertTrue(failed >= samples / 2, what + ": the fault showed in " + failed + " samples: " + r.out);
    }

    @Test
    void continuousModeDeliversTheTargetDistance() {
        String[] c = {"init 1 1", "start", "ranging", "ranging", "ranging", "ranging", "ranging", "ranging", "stop"};
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,distance=800"), c);

        assertEquals(0, r.status(0), r.err);
        assertEquals(0, r.status(1));
        assertEquals(0, r.status(8));
        Reading last = Reading.parse(r.result(7));
        assertTrue(Math.abs(last.dist() - 800) < 40, "800 mm target read as " + last.dist());
        long logged = r.logsWithTag("RQ57").stream().filter(l -> l.equals(new Child.Log("RQ57", 'I', "RQ57Ranging"))).count();
        assertEquals(6, logged, "one entry message per ranging");
    }
}
