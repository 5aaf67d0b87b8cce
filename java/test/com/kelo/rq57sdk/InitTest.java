package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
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
    private static final int MEAS_STATUS = 0x3C;
    private static final int TOF_WRITE_ADDR = 0x4F;
    private static final int TOF_WRITE_DATA = 0x50;
    private static final int TOF_FREQ = 0x87;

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

    /** The I2C_RDWR requests of a command, in order. */
    private static List<String> requests(Child.Result r, int command) {
        return r.traffic(command).stream().filter(l -> l.startsWith("rdwr ")).toList();
    }

    /** The values written to TOF register reg through the mailbox (0x4F address, 0x50 value). */
    private static List<Integer> tofWrites(List<String> lines, int reg) {
        List<Integer> values = new ArrayList<>();
        int addr = -1;
        for (Bus.Access a : Bus.accesses(lines)) {
            if (a.read()) continue;
            if (a.reg() == TOF_WRITE_ADDR) addr = a.value();
            else if (a.reg() == TOF_WRITE_DATA && addr == reg) values.add(a.value());
        }
        return values;
    }

    /** The index of the first request from `from` on that matches regex. */
    private static int indexOf(List<String> req, int from, String regex) {
        for (int i = from; i < req.size(); i++) if (req.get(i).matches(regex)) return i;
        throw new AssertionError("no " + regex + " from request " + from + " in " + req);
    }

    private static List<Child.Log> initErrors(Child.Result r) {
        return rq57Logs(r).stream().filter(l -> l.priority() == 'E' && l.text().startsWith("RQ57Init")).toList();
    }

    private static final String WRITE_OTP_ADDR_7 = "rdwr fd=\\d+ msgs=1 \\[55 0000 2 0107\\] -> 1";

    // One lost write of the OTP address of byte 7 (the frequency code): the
    // data register still holds the previous byte, which could name another
    // frequency. init fails and says where; the chip is never configured for
    // a frequency, no reading has a distance (an 800 mm target would read
    // 1065 mm at 18 MHz for a 24 MHz chip), and a calibration is refused
    // without touching the sensor (it would save a block made at 18 MHz).
    @ParameterizedTest(name = "failing in the {0}")
    @CsvSource({"ioctl, RQ57_SIM_IOCTL_FAIL", "sensor, RQ57_SIM"})
    void aLostOtpAddressWriteFailsInitAndNeverGivesAFrequency(String where, String variable) {
        Child.Result healthy = Child.run(Map.of("RQ57_SIM", "boot_ms=0"), "init 1 0");
        int k = indexOf(requests(healthy, 0), 0, WRITE_OTP_ADDR_7);
        // The sensor loses the eighth write of the OTP address register: byte 7's.
        Map<String, String> world = variable.equals("RQ57_SIM")
                ? Map.of("RQ57_SIM", "boot_ms=0,fail_write=0x01@8")
                : Map.of("RQ57_SIM", "boot_ms=0", variable, Integer.toString(k));
        Child.Result r = Child.run(world, "init 1 0", "ranging", "ranging", "ranging", "calib");

        assertEquals(-1, r.status(0), r.err);
        assertTrue(requests(r, 0).get(k).matches("rdwr fd=\\d+ msgs=1 \\[55 0000 2 0107\\] -> errno=\\d+"),
                "the write of OTP address 7 failed: " + requests(r, 0).get(k));
        List<Child.Log> errors = initErrors(r);
        assertEquals(1, errors.size(), r.err);
        assertTrue(errors.get(0).text().startsWith("RQ57Init, device initialisation failed(")
                && errors.get(0).text().contains("errno=Input/output error"), errors.get(0).text());
        assertEquals(List.of(), tofWrites(r.traffic(0), TOF_FREQ), "no frequency programmed");
        for (int i = 1; i <= 3; i++) assertTrue(r.result(i).startsWith("dist=65300 "), r.result(i));
        assertEquals(-3, r.status(4), "no calibration without a frequency");
        assertEquals(List.of(), r.traffic(4), "and no bus traffic for it");
    }

    // Configuration's steps 12 to 17 share one work byte: after a failed read
    // in step 14 (TOF 0x88) or 16 (TOF 0x80) the byte holds what the step
    // before wrote, with the step's own bits changed in it (0x88: bits 6..7
    // kept, 0x03 set; 0x80: bits 1..3 cleared). init fails and says so.
    @ParameterizedTest(name = "failed read of TOF 0x{0}")
    @CsvSource({"88, 87, 0xC0, 0x03", "80, 88, 0xF1, 0x00"})
    void aFailedReadInConfigurationMergesOverThePreviousStepsByte(String failing, String previous, String keep,
            String set) {
        int reg = Integer.parseInt(failing, 16);
        int prev = Integer.parseInt(previous, 16);
        Child.Result healthy = Child.run(Map.of("RQ57_SIM", "boot_ms=0"), "init 1 0");
        List<String> req = requests(healthy, 0);
        int request = indexOf(req, 0, String.format("rdwr fd=\\d+ msgs=1 \\[55 0000 2 51%02x\\] -> 1", reg));
        int k = indexOf(req, request + 1, "rdwr fd=\\d+ msgs=2 \\[55 0000 1 52\\] .*");
        // What the step before wrote: the last write of its register before this step's read.
        List<Integer> prevWritten = tofWrites(req.subList(0, request), prev);
        assertFalse(prevWritten.isEmpty(), "TOF 0x" + previous + " written before the read of 0x" + failing);
        int before = prevWritten.get(prevWritten.size() - 1);

        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0", "RQ57_SIM_IOCTL_FAIL", Integer.toString(k)),
                "init 1 0");
        assertEquals(-1, r.status(0), r.err);
        List<String> failed = requests(r, 0);
        assertTrue(failed.get(k).endsWith("-> errno=5"), failed.get(k));
        List<Integer> written = tofWrites(failed.subList(k, failed.size()), reg);
        assertFalse(written.isEmpty(), "TOF 0x" + failing + " written after its failed read");
        assertEquals((before & Integer.decode(keep)) | Integer.decode(set), written.get(0),
                "TOF 0x" + failing + " after its failed read");
        List<Child.Log> errors = initErrors(r);
        assertEquals(1, errors.size(), r.err);
        assertTrue(errors.get(0).text().startsWith("RQ57Init, configuration failed("), errors.get(0).text());
    }

    // After an init that failed half-way the sensor is not fit to range: no
    // distance, no measurement or calibration, and no bus traffic for them.
    @Test
    void afterAFailedInitNothingRangesOrTouchesTheBus() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,fault=mailbox_never"),
                "init 1 0", "ranging", "start", "stop", "calib", "xtalk");
        assertEquals(-1, r.status(0), r.err);
        assertTrue(r.result(1).startsWith("dist=65300 amp=0 "), r.result(1));
        for (int i = 2; i <= 5; i++) assertEquals(-1, r.status(i), "command " + i);
        for (int i = 1; i <= 5; i++)
            assertTrue(r.traffic(i).stream().noneMatch(l -> l.startsWith("rdwr ")), "command " + i + ": " + r.traffic(i));
    }

    // A failure without a bus error is named by its cause.
    @Test
    void aMailboxThatNeverAnswersFailsInitNamingTheStepAndTheCause() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,fault=mailbox_never"), "init 1 0");
        assertEquals(-1, r.status(0), r.err);
        assertEquals(List.of(new Child.Log("RQ57", 'E',
                        "RQ57Init, configuration failed(status=-1, the sensor's OTP or mailbox gave no data in time)")),
                initErrors(r));
    }

    // An app restart in one power cycle: the second init in continuous mode
    // finds 0x3D continuous already and must start measuring itself, or every
    // sample waits out its 2000 polls.
    @Test
    void secondInitInContinuousModeMeasures() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,distance=800"),
                "init 1 1", "ranging", "init 1 1", "ranging", "ranging", "ranging");
        assertEquals(0, r.status(0), r.err);
        assertEquals(0, r.status(2), r.err);
        for (int i : new int[] {1, 3, 4, 5}) {
            List<String> t = r.traffic(i);
            long polls = Bus.accesses(t).stream().filter(a -> a.read() && a.reg() == MEAS_STATUS).count();
            assertTrue(polls < 100, "sample " + i + " polled the buffer flag " + polls + " times");
            RangingTest.Reading got = RangingTest.Reading.parse(r.result(i));
            assertTrue(Math.abs(got.dist() - 800) < 40, "sample " + i + ": " + r.result(i));
        }
    }

    @Test
    void initOnAMissingBusFailsAtOnceAndInitOnTheRightOneThenWorks() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0,distance=800"), "init 7 0", "init 1 0", "ranging");

        assertEquals(-1, r.status(0), r.err);
        // The probe stops at the first request on no descriptor: no 2000 tries.
        assertEquals(List.of("open /dev/i2c-7 errno=2", "usleep 1000"), r.traffic(0));
        assertEquals(List.of(new Child.Log("RQ57", 'I', "RQ57Init"),
                new Child.Log("RQ57", 'E', "i2c_bus_register, open failed(errno=No such file or directory)"),
                new Child.Log("RQ57", 'E', "i2c_dev_init, rq57 is error\n"),
                new Child.Log("RQ57", 'E', "i2c_dev_read, rq57's iic ioctl failed(errno=Bad file descriptor).\n"),
                new Child.Log("RQ57", 'E', "RQ57Init, RQ57 boot error\r\n")),
                rq57Logs(r).subList(0, 5));

        assertEquals(0, r.status(1), r.err);
        assertTrue(r.traffic(1).get(0).matches("open /dev/i2c-1 fd=\\d+"), r.traffic(1).get(0));
        assertTrue(RangingTest.Reading.parse(r.result(2)).dist() < 900, r.result(2));
    }

    // Each init talks to the bus it names: a node opened before is taken
    // again, the node in use chosen again is not opened again.
    @Test
    void initOnAnotherBusTalksToThatBus() {
        Child.Result r = Child.run(Map.of("RQ57_SIM", "boot_ms=0", "RQ57_SIM_BUS", "1,2"),
                "init 1 1", "init 2 0", "init 1 1", "init 1 1");
        String[] fds = new String[3];
        for (int i = 0; i < 4; i++) assertEquals(0, r.status(i), r.err);
        for (int bus : new int[] {1, 2}) {
            List<String> opens = r.trace.stream().filter(l -> l.matches("t=\\d+ open /dev/i2c-" + bus + " fd=\\d+")).toList();
            assertEquals(1, opens.size(), "node " + bus + " opened once: " + opens);
            fds[bus] = opens.get(0).replaceFirst(".* fd=", "");
        }
        assertEquals(1, Bus.count(r.traffic(1), "open /dev/i2c-2 "), "the second init opens node 2");
        int[] busOf = {1, 2, 1, 1};
        for (int i = 0; i < 4; i++) {
            String fd = "rdwr fd=" + fds[busOf[i]] + " ";
            List<String> req = requests(r, i);
            assertTrue(!req.isEmpty() && req.stream().allMatch(l -> l.startsWith(fd)),
                    "init " + i + " on node " + busOf[i] + ": " + req.get(0));
        }
        assertEquals(3, r.directOf(1).get(RANGE_MODE), "node 1 ends in continuous mode");
        assertEquals(2, r.directOf(2).get(RANGE_MODE), "node 2 was set to single-shot");
    }
}
