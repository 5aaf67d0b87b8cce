"""Failures: what a user sees when the sensor drops off, the bus is wrong,
bring-up or a calibration fails. A failed sample is a reading with a status
and never a distance; everything else raises, naming the step and the reason."""
import contextlib
import errno
import logging
import os
import re
import signal
import textwrap
import threading

import pytest

import rq57
from conftest import i2cdev_env, run_json

# ---- the sensor drops off the bus -------------------------------------------------------

DROP_CHILD = textwrap.dedent("""
    import json, rq57
    s = rq57.open(bus=1)
    rs = []
    try:
        for r in s.stream(40):
            rs.append(r)
        ended = None
    except rq57.Error as e:
        ended = [e.step, str(e)]
    try:
        s.close()
        closed = "no error"
    except rq57.Error as e:
        closed = e.step
    print(json.dumps(dict(readings=[[r.status.value, r.distance_mm, r.amplitude, r.exposure_us, r.reason]
                                    for r in rs], ended=ended, closed=closed)))
""")


def drop_off_in_process():
    rs = []
    s = rq57.open(sim="distance=800,drop_ms=1000")
    with pytest.raises(rq57.Error) as ended:
        for r in s.stream(40):
            rs.append(r)
    with pytest.raises(rq57.Error) as closing:
        s.close()  # an explicit close says that it could not stop
    assert s.closed
    return ([[r.status.value, r.distance_mm, r.amplitude, r.exposure_us, r.reason] for r in rs],
            [ended.value.step, str(ended.value)], closing.value.step)


def drop_off_on_the_bus():
    got = run_json(DROP_CHILD, i2cdev_env("distance=800,drop_ms=1000"))
    return got["readings"], got["ended"], got["closed"]


@pytest.mark.parametrize("run, err", [(drop_off_in_process, errno.EIO), (drop_off_on_the_bus, errno.ENXIO)],
                         ids=["virtual", "i2cdev"])
def test_after_a_drop_off_no_reading_has_a_distance_and_the_stream_ends(run, err):
    readings, ended, closed = run()
    statuses = [r[0] for r in readings]
    assert "ok" in statuses and "bus_error" in statuses
    first_failed = statuses.index("bus_error")
    assert all(s == "ok" for s in statuses[:first_failed])
    exposure = readings[first_failed - 1][3]
    for status, dist, amp, exp, reason in readings[first_failed:]:
        assert (status, dist, amp) == ("bus_error", None, 0)
        assert exp == exposure  # auto-exposure learnt nothing from a dead bus
        assert f"a bus transfer failed: {os.strerror(err)}" in reason
    # A sensor that is gone ends the stream after three failed readings, and says why.
    assert len(readings) - first_failed == 3
    assert ended[1].startswith("the sensor stopped answering: 3 samples in a row failed: ")
    assert f"a bus transfer failed: {os.strerror(err)}" in ended[1]
    # Closing could not stop its measurement: that is said too.
    assert closed == "stop of measurement"


def test_a_failed_read_is_a_reading_with_its_reason():
    with rq57.open(sim="distance=800,drop_ms=1000") as s:
        r = next(r for r in (s.read() for _ in range(100)) if not r.ok)
    assert type(r) is rq57.Reading and r == rq57.Reading(*r)
    assert (r.distance_mm, r.amplitude) == (None, 0) and r.status is rq57.Status.BUS_ERROR
    assert f"a bus transfer failed: {os.strerror(errno.EIO)}" in r.reason


def test_read_many_ends_at_a_drop_off_as_the_stream_does():
    pytest.importorskip("numpy")  # without it read_many is the stream itself
    ends = []
    for take in (lambda s: list(s.stream(40)), lambda s: s.read_many(40)):
        s = rq57.open(sim="distance=800,drop_ms=1000")
        with pytest.raises(rq57.Error) as ended:
            take(s)
        ends.append((ended.value.step, str(ended.value)))
        s._close_quietly()
    assert ends[0] == ends[1]


def test_ctrl_c_ends_a_long_read_many_on_the_virtual_sensor():
    pytest.importorskip("numpy")
    n = 200_000
    with rq57.open(sim="distance=800") as s:
        start_us = s._device.now_us()

        def interrupt_once_reading():
            while s._device.now_us() == start_us:  # read_many has begun when the clock moves
                pass
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=interrupt_once_reading)
        sender.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                s.read_many(n)
        finally:
            sender.join()
        # Far fewer samples than asked for were taken (each is a frame of tens of ms)...
        assert s._device.now_us() - start_us < n * 10_000
        assert s.read().ok  # ...and the sensor reads on


class Boom(Exception):
    pass


@pytest.mark.parametrize("inside", [None, Boom])
def test_leaving_a_with_block_after_a_drop_off_raises_nothing_of_its_own_and_warns_once(caplog, inside):
    caplog.set_level(logging.WARNING, logger="rq57")
    with pytest.raises(Boom) if inside else contextlib.nullcontext() as raised:
        with rq57.open(sim="distance=800,drop_ms=1000") as s:
            with pytest.raises(rq57.Error, match="stopped answering"):
                list(s.stream(40))
            if inside:
                raise inside("the user's own")
    assert s.closed
    records = [r for r in caplog.records if r.name == "rq57"]
    assert [r.levelno for r in records] == [logging.WARNING]
    assert "stopping measurement failed" in records[0].getMessage() and os.strerror(errno.EIO) in records[0].getMessage()
    if inside:  # the user's exception, as it was raised: nothing chained over it
        assert str(raised.value) == "the user's own" and raised.value.__context__ is None
    s.close()  # closing again is a no-op
    with rq57.open(sim="") as again:  # and the slot is free
        assert again.read().ok


def test_after_a_drop_off_every_operation_that_needs_the_bus_says_so():
    s = rq57.open(sim="distance=150,drop_ms=1000")
    block = s.calibration
    s.wait(1.5)
    with pytest.raises(rq57.Error) as e:
        s.temperature()
    assert (e.value.step, e.value.errno) == ("temperature", errno.EIO)
    with pytest.raises(rq57.Error) as e:
        s.calibration = bytes(rq57.CALIBRATION_SIZE)
    assert (e.value.step, e.value.errno) == ("sending the calibration block", errno.EIO)
    assert s.calibration == block
    with pytest.raises(rq57.CalibrationError) as e:
        s.calibrate("drnu")
    assert e.value.errno == errno.EIO and e.value.reason == "a bus transfer failed"
    assert s.info()["freq_mhz"] == 24  # what bring-up learnt needs no bus
    with pytest.raises(rq57.Error):
        s.close()
    assert s.closed


# ---- the bus is wrong ----------------------------------------------------------------------

def test_a_bus_that_does_not_exist_is_an_oserror_with_its_errno():
    with pytest.raises(OSError) as e:
        rq57.open(bus=97)
    assert e.value.errno == errno.ENOENT and e.value.filename == "/dev/i2c-97"
    with pytest.raises(ValueError):
        rq57.open(bus=-1)
    with rq57.open(sim="") as s:  # nothing was left open
        assert s.read().ok


def test_through_the_emulation_a_missing_bus_fails_and_the_right_one_then_works():
    got = run_json(textwrap.dedent("""
        import json, rq57
        try:
            rq57.open(bus=7)
            missing = None
        except OSError as e:
            missing = [e.errno, e.filename]
        with rq57.open(bus=1) as s:
            ok = [s.read().ok for _ in range(3)]
        print(json.dumps(dict(missing=missing, ok=ok)))
    """), i2cdev_env("distance=800"))
    assert got == dict(missing=[errno.ENOENT, "/dev/i2c-7"], ok=[True, True, True])


def test_a_sensor_opened_on_another_bus_is_the_one_on_that_bus():
    # Two emulated nodes, a sensor on each: a Steplsb sent to bus 1's chip
    # must not show on bus 2's.
    got = run_json(textwrap.dedent("""
        import json, rq57
        steplsb = lambda s: int.from_bytes(s.calibration[0:2], "little")
        with rq57.open(bus=1) as s:
            mark = steplsb(s) - 40
            block = bytearray(s.calibration)
            block[0:2] = mark.to_bytes(2, "little")
            s.calibration = block
        with rq57.open(bus=2) as s:
            on_2 = steplsb(s)
        with rq57.open(bus=1) as s:
            on_1 = steplsb(s)
        print(json.dumps(dict(mark=mark, on_1=on_1, on_2=on_2)))
    """), i2cdev_env("distance=800", bus="1,2"))
    assert got["on_1"] == got["mark"]
    assert got["on_2"] != got["mark"]


def test_a_bus_whose_every_transfer_fails_names_the_errno_and_keeps_the_log_short():
    got = run_json(textwrap.dedent("""
        import json, rq57
        try:
            rq57.open(bus=1)
        except rq57.Error as e:
            print(json.dumps(dict(step=e.step, reason=e.reason, errno=e.errno, failed=e.failed_accesses,
                                  log=list(e.log), message=str(e))))
    """), i2cdev_env("distance=800", RQ57_SIM_IOCTL_FAIL="all", RQ57_SIM_IOCTL_ERRNO=errno.EREMOTEIO))
    assert got["step"] == "boot probe"
    assert got["reason"] == "a bus transfer failed"
    assert got["errno"] == errno.EREMOTEIO
    assert got["failed"] == 2000  # the whole probe, and nothing after it
    assert os.strerror(errno.EREMOTEIO) in got["message"]
    # Two thousand identical transport lines, kept once with their count.
    assert len(got["log"]) == 1 and "i2c_dev_read" in got["log"][0] and "(2000 times)" in got["log"][0]


# ---- bring-up ------------------------------------------------------------------------------

@pytest.mark.parametrize("scene, step, reason", [
    ("fault=never_boot", "boot probe", "direct register 0x20 never read 1"),
    ("fault=otp_blank_freq", "frequency", "(byte 7 = 0)"),
    ("fault=otp_busy", "frequency", "the OTP gave no data in time"),
    ("fault=mailbox_never", "configuration", "OTP or mailbox gave no data"),
    ("fail_write=0x01", "device initialisation", "a bus transfer failed: Input/output error"),  # the first OTP address
])
def test_bring_up_failures_name_the_step_and_the_reason(scene, step, reason):
    with pytest.raises(rq57.Error) as e:
        rq57.open(sim=scene)
    assert e.value.step == step
    assert reason in str(e.value)
    assert not isinstance(e.value, rq57.CalibrationError)
    with rq57.open(sim="") as s:  # the process's sensor slot is free again
        assert s.read().ok


def test_a_bad_scene_is_a_value_error_naming_the_key():
    with pytest.raises(ValueError, match="brightness"):
        rq57.open(sim="distance=800,brightness=3")


# ---- calibrations --------------------------------------------------------------------------

@pytest.mark.parametrize("check, status, reason", [
    (True, -1, "could not be checked"),  # the check measures as the calibration does, and sees it first
    (False, -2, "without a distance"),
])
def test_crosstalk_on_a_saturating_target_is_a_calibration_error(check, status, reason):
    # A white target at 800 mm saturates at the calibration's fixed 12000 us.
    with rq57.open(sim="distance=800,reflectivity=1.0") as s:
        before = s.calibration
        with pytest.raises(rq57.CalibrationError) as e:
            s.calibrate("xtalk", check=check)
        assert e.value.status == status
        assert reason in e.value.reason
        assert s.calibration == before
        assert all(r.ok for r in list(s.stream(10))[5:])  # it ranges as before


def test_crosstalk_through_the_emulation_fails_the_same_way():
    got = run_json(textwrap.dedent("""
        import json, rq57
        with rq57.open(bus=1) as s:
            before = s.calibration
            try:
                s.calibrate("xtalk", check=False)
                print(json.dumps(None))
            except rq57.CalibrationError as e:
                print(json.dumps(dict(status=e.status, reason=e.reason, kept=s.calibration == before)))
    """), i2cdev_env("distance=800,reflectivity=1.0"))
    assert got["status"] == -2 and "without a distance" in got["reason"] and got["kept"]


def test_a_target_that_is_not_where_the_calibration_needs_it_is_refused():
    with rq57.open(sim="distance=800") as s:
        before = s.calibration
        with pytest.raises(rq57.CalibrationError) as e:
            s.calibrate("drnu")  # the box is 150 mm
        assert e.value.step == "target check"
        assert re.search(r"reads 7[89]\d mm.*needs it at 150 mm", str(e.value))
        assert s.calibration == before


def test_a_calibration_that_fails_midway_puts_the_sensor_back():
    with rq57.open(sim="distance=150") as s:
        before = s.calibration
        s.set_scene("fault=dcs_never")  # the bad-pixel search gets no DCS frames
        with pytest.raises(rq57.CalibrationError) as e:
            s.calibrate("drnu")
        assert e.value.step == "calibration" and e.value.status != 0
        assert s.calibration == before
        s.set_scene("distance=800")
        assert all(abs(r.distance_mm - 800) < 15 for r in list(s.stream(10))[5:])


def mean_error_mm(sensor, mm, n=10):
    sensor.set_scene(f"distance={mm}")
    rs = list(sensor.stream(n + 5))[5:]
    assert all(r.ok for r in rs)
    return sum(r.distance_mm for r in rs) / n - mm


def test_ctrl_c_during_a_calibration_abandons_it_and_the_sensor_is_put_back():
    inside = []

    def on_sigint(signum, frame):
        # Inside the calibration the sensor is busy in this very thread;
        # between calibrations the signal is ignored.
        try:
            sensor.info()
        except rq57.Error as e:
            assert "busy" in str(e)
            inside.append(True)
            raise KeyboardInterrupt

    stop = threading.Event()

    def interrupter():
        while not stop.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            stop.wait(0.0002)

    previous = signal.signal(signal.SIGINT, on_sigint)
    sender = threading.Thread(target=interrupter)
    try:
        with rq57.open(sim="distance=800") as sensor:
            detuned = bytearray(sensor.calibration)
            steplsb = int.from_bytes(detuned[0:2], "little") - 40
            detuned[0:2] = steplsb.to_bytes(2, "little")
            sensor.calibration = detuned
            assert abs(mean_error_mm(sensor, 800)) > 10  # what the detuned block does
            sensor.set_scene("distance=150")
            sender.start()
            for _ in range(500):
                sensor.calibration = detuned
                try:
                    sensor.calibrate("drnu", check=False)
                except KeyboardInterrupt:
                    break
            stop.set()
            sender.join()
            assert inside, "no SIGINT arrived during a calibration"
            # The run was thrown away: the chip ranges with the detuned block still.
            assert sensor.calibration == bytes(detuned)
            assert abs(mean_error_mm(sensor, 800)) > 10
            # Uninterrupted, the same calibration mends it.
            sensor.set_scene("distance=150")
            sensor.calibrate("drnu")
            assert abs(mean_error_mm(sensor, 800)) < 5
    finally:
        stop.set()
        signal.signal(signal.SIGINT, previous)
