package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** init: mode check, boot probe, bring-up, range mode. */
class InitTest {
    private static final int BOOT_STATUS = 0x20;
    private static final int RANGE_MODE = 0x3D;
    private static final int READ_DATA = 0x52;

    private static List<Child.Log> rq57Logs(Child.Result r) {
        return r.logsWithTag("RQ57");
    }

    @Test
    void invalidModesAreRefusedWithoutBusTraffic() {
        int[] modes = {2, -1, 3, Integer.MIN_VALUE, Integer.MAX_VALUE};
        String[] commands = new String[modes.length];
        for (int i = 0; i < modes.length; i++) commands[i] = "init 1 " + modes[i];
        Child.Result r = Child.run(Map.of(), commands);

        assertEquals(0, r.exitCode, r.err);
        for (int i = 0; i < modes.length; i++) {
            assertEquals(-1, r.status(i));
            assertEquals(List.of(), r.traffic(i), "no open, no transfer, no sleep");
        }
        List<Child.Log> logs = rq57Logs(r);
        assertEquals(2 * modes.length, logs.size(), r.err);
        for (int i = 0; i < modes.length; i++) {
            assertEquals(new Child.Log("RQ57", 'I', "RQ57Init"), logs.get(2 * i));
            assertEquals(new Child.Log("RQ57", 'E', "RQ57Init, invalid mode(" + modes[i] + ")\n"), logs.get(2 * i + 1));
        }
    }

    @ParameterizedTest(name = "bus {0} mode {1}: range mode {2}")
    @CsvSource({"0, 1, 3", "1, 0, 2"})
    void bootedSensorIsProbedOnceAndBroughtUp(int bus, int mode, int rangeMode) {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0", "RQ57_SIM_BUS", Integer.toString(bus)),
                "init " + bus + " " + mode);

        assertEquals(0, r.status(0), r.err);
        List<String> t = r.traffic(0);
        assertTrue(t.get(0).matches("open /dev/i2c-" + bus + " fd=\\d+"), t.get(0));
        assertTrue(t.get(1).matches("rdwr fd=\\d+ msgs=2 \\[55 0000 1 20\\] \\[55 0001 1 01\\] -> 2"), t.get(1));
        // The transport's pause after the read, then the probe's own 1 ms.
        assertEquals(List.of("usleep 1000", "usleep 1000"), t.subList(2, 4));
        assertEquals(1, Bus.accesses(t).stream().filter(a -> a.reg() == BOOT_STATUS).count());
        assertEquals(1, Bus.count(t, "open "), "the bus is opened once");
        assertEquals(rangeMode, r.direct.get(RANGE_MODE));
        assertEquals(List.of(new Child.Log("RQ57", 'I', "RQ57Init")), rq57Logs(r));
    }

    @Test
    void probeRepeatsUntilTheSensorHasBooted() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=7"), "init 1 0");

        assertEquals(0, r.status(0), r.err);
        List<Bus.Access> probes = Bus.accesses(r.traffic(0)).stream().takeWhile(a -> a.reg() == BOOT_STATUS).toList();
        // 2 ms per probe (read pause + probe wait): reads at 0, 2, 4, 6 ms see 0, the one at 8 ms sees 1.
        assertEquals(5, probes.size(), probes.toString());
        probes.subList(0, 4).forEach(p -> assertEquals(0, p.value()));
        assertEquals(1, probes.get(4).value());
    }

    @Test
    void sensorThatNeverBootsGivesTheBootErrorAfter2000Probes() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "fault=never_boot"), "init 1 0");

        assertEquals(-1, r.status(0), r.err);
        List<String> t = r.traffic(0);
        List<Bus.Access> accesses = Bus.accesses(t);
        assertEquals(2000, accesses.size());
        assertTrue(accesses.stream().allMatch(a -> a.read() && a.reg() == BOOT_STATUS && a.value() == 0));
        assertEquals(4000, Bus.count(t, "usleep 1000"));
        assertEquals(1 + 2000 + 4000, t.size(), "nothing but the open, the probes and their waits");
        assertEquals(List.of(new Child.Log("RQ57", 'I', "RQ57Init"),
                new Child.Log("RQ57", 'E', "RQ57Init, RQ57 boot error\r\n")), rq57Logs(r));
    }

    @Test
    void blankFrequencyCodeIsRefusedWithTheCode() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,fault=otp_blank_freq"), "init 1 0", "ranging");

        assertEquals(-1, r.status(0), r.err);
        int code = Bus.lastRead(r.traffic(0), READ_DATA);  // the OTP byte last delivered by the mailbox
        assertEquals(0, code);
        assertEquals(new Child.Log("RQ57", 'E', "RQ57Init, invalid frequency code(" + code + ")"), rq57Logs(r).get(1));
        // Nothing divides by the missing frequency: a distance is reported as "no target".
        assertTrue(r.result(1).startsWith("dist=65300 "), r.result(1));
    }

    @Test
    void secondInitKeepsTheBusOfTheFirst() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0", "RQ57_SIM_BUS", "1,2"), "init 1 0", "init 2 1");

        assertEquals(0, r.status(0), r.err);
        assertEquals(0, r.status(1));
        assertEquals(1, r.trace.stream().filter(l -> l.contains(" open ")).count());
        assertEquals(1, Bus.count(r.traffic(0), "open /dev/i2c-1 fd="));
        assertEquals(0, Bus.count(r.traffic(1), "open "));
        assertEquals(3, r.direct.get(RANGE_MODE), "the second init ran on the first bus");
    }
}
