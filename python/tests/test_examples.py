"""The examples, run as a user runs them, on the virtual sensor (and the
stream through the i2c-dev emulation)."""
import csv
import os

import pytest

from conftest import EXAMPLES, child_env, i2cdev_env, run_python


def example(name, *args, env=None, cwd=None):
    return run_python([os.path.join(EXAMPLES, name), *args], env or child_env(), cwd=cwd)


# ---- the calibration report ----------------------------------------------------------------

@pytest.fixture(scope="module")
def report(tmp_path_factory):
    out = tmp_path_factory.mktemp("report") / "report"
    p = example("calibration_report.py", "--out", str(out))
    assert p.returncode == 0, p.stderr
    return out


def read_report_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    table = {}
    for r in rows:
        table[(r["phase"], int(r["distance_mm"]))] = r
    return table


def test_the_report_shows_the_calibrated_error_below_the_uncalibrated_one_at_every_distance(report):
    table = read_report_csv(f"{report}.csv")
    distances = sorted({mm for _, mm in table})
    assert distances == [100, 200, 300, 500, 800, 1200, 1600, 2000]
    for mm in distances:
        before, after = table[("before", mm)], table[("after", mm)]
        assert int(before["valid"]) >= 25 and int(after["valid"]) >= 25, mm
        assert abs(float(after["mean_error_mm"])) < abs(float(before["mean_error_mm"])), mm
        assert abs(float(after["mean_error_mm"])) < 5, mm
        assert 0 <= float(after["spread_mm"]) < 5, mm


def test_the_report_picture_is_a_png_drawn_from_those_numbers(report):
    image = pytest.importorskip("matplotlib.image")
    with open(f"{report}.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    pixels = image.imread(f"{report}.png")
    height, width = pixels.shape[:2]
    assert (width, height) == (800, 750)
    # Both curves are there: the red of "before" and the green of "after".
    rgb = (pixels[..., :3] * 255).round().astype(int).reshape(-1, 3).tolist()
    colours = {tuple(c) for c in rgb}
    assert (0xC0, 0x39, 0x2B) in colours and (0x1E, 0x84, 0x49) in colours


# ---- the stream ---------------------------------------------------------------------------

def data_lines(stdout):
    return [line.split() for line in stdout.splitlines()[2:]]


def test_stream_prints_n_readings():
    p = example("stream.py", "-n", "6", "--interval", "0.2", "--sim", "distance=500")
    assert p.returncode == 0, p.stderr
    lines = data_lines(p.stdout)
    assert len(lines) == 6 and all(line[4] == "ok" for line in lines)
    assert all(abs(int(line[1]) - 500) < 20 for line in lines[3:])
    times = [float(line[0]) for line in lines]
    assert all(abs((b - a) - 0.2) < 0.01 for a, b in zip(times, times[1:]))


def test_stream_shows_failed_readings_as_statuses_and_ends_when_the_sensor_is_gone():
    p = example("stream.py", "-n", "5", "--sim", "fault=buf_never")
    assert p.returncode == 1, p.stderr
    assert [line[1] for line in data_lines(p.stdout)] == ["-"] * 3
    assert all("timeout" in line for line in p.stdout.splitlines()[2:])
    assert p.stderr.startswith("stream: the sensor stopped answering: 3 samples in a row failed: "), p.stderr


def test_stream_on_a_bus_through_the_emulation():
    p = example("stream.py", "-n", "4", "--bus", "1", env=i2cdev_env("distance=650"))
    assert p.returncode == 0, p.stderr
    assert "/dev/i2c-1" in p.stdout.splitlines()[0]
    lines = data_lines(p.stdout)
    assert len(lines) == 4 and abs(int(lines[-1][1]) - 650) < 20


def test_stream_on_a_missing_bus_says_why_and_fails():
    p = example("stream.py", "-n", "1", "--bus", "97")
    assert p.returncode == 1
    assert "/dev/i2c-97" in p.stderr and "No such file" in p.stderr


# ---- several sensors ----------------------------------------------------------------------

def summary_rows(stdout):
    return {line.split()[0]: line.split()[1:] for line in stdout.splitlines()[1:]}


def test_several_sensors_reads_four_virtual_ones_each_at_its_own_distance():
    p = example("several_sensors.py", "-n", "12")
    assert p.returncode == 0, p.stderr
    rows = summary_rows(p.stdout)
    assert list(rows) == ["virtual@0x55", "virtual@0x56", "virtual@0x57", "virtual@0x58"]
    for (name, row), mm in zip(rows.items(), (300, 600, 900, 1200)):
        assert row[0] == "12" and row[-1] == "0", name
        assert abs(float(row[1]) - mm) < 10, name


def test_several_sensors_on_a_bus_tells_a_failing_one_apart():
    env = i2cdev_env("addr=0x55,distance=400;addr=0x56,distance=900;addr=0x57,fault=buf_never")
    p = example("several_sensors.py", "--bus", "1", "--addr", "0x55,0x56,0x57", "-n", "8", env=env)
    assert p.returncode == 1
    rows = summary_rows(p.stdout)
    assert abs(float(rows["/dev/i2c-1@0x55"][1]) - 400) < 10 and abs(float(rows["/dev/i2c-1@0x56"][1]) - 900) < 10
    assert p.stderr.startswith("several_sensors: /dev/i2c-1@0x57: the sensor stopped answering"), p.stderr


# ---- the factory station ------------------------------------------------------------------

def test_the_station_calibrates_verifies_and_saves_the_block_under_the_serial(tmp_path):
    p = example("factory_station.py", "SN-0042", "--out", str(tmp_path))
    assert p.returncode == 0, p.stderr
    assert "PASS" in p.stdout and "verified at 1200 mm" in p.stdout
    for step in ("step 1/3, drnu", "step 2/3, xtalk calibration: dark (about 1 %) target at 800 mm", "step 3/3, steplsb"):
        assert step in p.stdout, p.stdout
    saved = tmp_path / "SN-0042.rq57"
    assert saved.stat().st_size == 96
    assert [f.name for f in tmp_path.iterdir()] == ["SN-0042.rq57"]  # no temporary left behind
    # The next start: the stored block handed back in, the board ranges true.
    check = run_python(["-c", f"""
import rq57
with rq57.open(sim="xtalk=35,seed=3,distance=2000", calib={str(saved)!r}) as s:
    assert s.calibration == open({str(saved)!r}, "rb").read()
    rs = list(s.stream(15))[5:]
    assert all(r.ok and abs(r.distance_mm - 2000) < 8 for r in rs), rs
"""], child_env())
    assert check.returncode == 0, check.stderr


@pytest.mark.parametrize("serial", ["../etc/passwd", "a/b", ".hidden", "", "x" * 65, "SN 42"])
def test_the_station_refuses_serials_that_are_no_plain_file_name(tmp_path, serial):
    p = example("factory_station.py", serial, "--out", str(tmp_path))
    assert p.returncode == 2
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("scene, failure", [
    ("fault=dcs_never", "drnu calibration failed"),
    # The station puts the crosstalk target 20 mm short: the host's check refuses it.
    ("xtalk=10,station=150:780/0.01:800", "xtalk calibration refused: the target reads 7"),
])
def test_a_station_whose_calibration_fails_saves_nothing(tmp_path, scene, failure):
    p = example("factory_station.py", "SN-0043", "--out", str(tmp_path), "--sim", scene)
    assert p.returncode == 1
    assert "FAIL" in p.stderr and failure in p.stderr, p.stderr
    assert list(tmp_path.iterdir()) == []


# ---- the live view ------------------------------------------------------------------------

LIVE_COLOURS = {"distance": (0x1F, 0x77, 0xB4), "amplitude": (0xFF, 0x7F, 0x0E), "no distance": (0xD6, 0x27, 0x28)}


def colours_of(png):
    image = pytest.importorskip("matplotlib.image")
    pixels = image.imread(png)
    rgb = (pixels[..., :3] * 255).round().astype(int).reshape(-1, 3).tolist()
    return pixels.shape[:2], {tuple(c) for c in rgb}


@pytest.mark.parametrize("scene, status, shown, absent", [
    (None, 0, {"distance", "amplitude"}, {"no distance"}),        # the target sweeping
    ("fault=buf_never", 1, {"no distance"}, {"distance"}),         # no distance, then the sensor is gone
])
def test_the_live_view_without_a_display_writes_a_picture(tmp_path, scene, status, shown, absent):
    pytest.importorskip("matplotlib")
    env = child_env()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = example("live_plot.py", "-n", "60", *(["--sim", scene] if scene else []), env=env, cwd=tmp_path)
    assert p.returncode == status, p.stderr
    assert "live_plot.png" in p.stdout
    if status:
        assert "stopped answering" in p.stderr
    size, colours = colours_of(tmp_path / "live_plot.png")
    assert size == (600, 900)
    assert all(LIVE_COLOURS[c] in colours for c in shown), shown
    assert not any(LIVE_COLOURS[c] in colours for c in absent), absent
