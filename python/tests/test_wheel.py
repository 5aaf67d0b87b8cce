"""The package as Python users build and install it, with nothing downloaded
(pip --no-index): python -m build --no-isolation makes the sdist and, from
it, the wheel; the wheel installs for the user (pip install --user); and
pip install ./python builds it again in an isolated environment into a
virtual environment, from which the examples run."""
import base64
import hashlib
import json
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import EXAMPLES, PYTHON, child_env, run_json, run_python

PACKAGE = Path(EXAMPLES).resolve().parent
BUILD_TIMEOUT = 1200


def offline_env(home, **extra):
    """A child that can reach no index and keeps its pip cache and user site in `home`."""
    env = child_env(HOME=home, PIP_NO_INDEX=1, PIP_DISABLE_PIP_VERSION_CHECK=1, **extra)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    for key in ("PYTHONPATH", "PYTHONUSERBASE", "VIRTUAL_ENV"):
        env.pop(key, None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def ranges(python, env, cwd):
    """What the installed package does in a child: where it is, its version, one settled reading."""
    p = [python, "-c", """
import json, rq57
with rq57.open(sim="distance=700") as s:
    r = list(s.stream(6))[-1]
print(json.dumps(dict(file=rq57.__file__, version=rq57.__version__, ok=r.ok, dist=r.distance_mm)))
"""]
    out = subprocess.run(p, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    home = tmp_path_factory.mktemp("home")
    p = run_python(["-m", "build", "--no-isolation", "--outdir", str(out), str(PACKAGE)], offline_env(home),
                   timeout=BUILD_TIMEOUT)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    return out


def wheel_of(dist):
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def interpreter_tag():
    out = run_python(["-c", "import sys, sysconfig; print(f'cp{sys.version_info[0]}{sys.version_info[1]}', "
                            "sysconfig.get_platform())"], child_env())
    tag, platform = out.stdout.split()
    return f"{tag}-{tag}-{platform.replace('-', '_').replace('.', '_')}"


def test_build_makes_an_sdist_and_a_wheel_for_this_interpreter(dist):
    version = run_json("import json, re; print(json.dumps(re.search(r'project\\(rq57 VERSION ([0-9.]+)', "
                       f"open({str(PACKAGE.parent / 'CMakeLists.txt')!r}).read()).group(1)))", child_env())
    assert sorted(p.name for p in dist.iterdir()) == [f"rq57-{version}-{interpreter_tag()}.whl",
                                                      f"rq57-{version}.tar.gz"]


def test_the_wheel_holds_the_package_its_types_and_the_examples_each_as_recorded(dist):
    with zipfile.ZipFile(wheel_of(dist)) as z:
        names = set(z.namelist())
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
        record = z.read(f"{info}/RECORD").decode().splitlines()
        for line in record:
            name, digest, size = line.rsplit(",", 2)
            if name == f"{info}/RECORD":
                continue
            data = z.read(name)
            assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert int(size) == len(data), name
        assert {line.rsplit(",", 2)[0] for line in record} == names
        metadata = z.read(f"{info}/METADATA").decode()
    package = {n for n in names if n.startswith("rq57/")}
    assert {"rq57/__init__.py", "rq57/_errors.py", "rq57/_rq57.pyi", "rq57/py.typed"} <= package
    assert any(n.startswith("rq57/_rq57.") and n.endswith(".so") for n in package)
    examples = {Path(n).name for n in names if "/python-examples/" in n}
    assert {"stream.py", "station.py", "live_plot.py", "calibration_report.py", "factory_station.py"} <= examples
    assert "Name: rq57" in metadata and 'Requires-Dist: numpy; extra == "numpy"' in metadata


def test_the_wheel_installs_for_the_user(dist, tmp_path):
    env = offline_env(tmp_path, PYTHONUSERBASE=tmp_path / "user")
    # Debian's interpreter is externally managed; a user install touches none of its files.
    p = run_python(["-m", "pip", "install", "--user", "--break-system-packages", str(wheel_of(dist))], env)
    assert p.returncode == 0, p.stderr
    got = ranges(PYTHON, env, tmp_path)
    assert got["file"].startswith(str(tmp_path / "user")) and got["ok"] and abs(got["dist"] - 700) < 20


def test_pip_installs_the_source_into_a_virtual_environment_and_the_examples_run_from_there(tmp_path):
    venv = tmp_path / "venv"
    env = offline_env(tmp_path)
    p = run_python(["-m", "venv", "--system-site-packages", str(venv)], env)
    assert p.returncode == 0, p.stderr
    python = str(venv / "bin" / "python")
    p = subprocess.run([python, "-m", "pip", "install", str(PACKAGE)], env=env, capture_output=True, text=True,
                       timeout=BUILD_TIMEOUT)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    got = ranges(python, env, tmp_path)
    assert got["file"].startswith(str(venv)) and got["ok"] and abs(got["dist"] - 700) < 20
    examples = venv / "share" / "rq57" / "python-examples"
    p = subprocess.run([python, str(examples / "stream.py"), "-n", "3", "--sim", "distance=500"], env=env,
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert len(p.stdout.splitlines()) == 5 and p.stdout.splitlines()[-1].split()[-1] == "ok"
