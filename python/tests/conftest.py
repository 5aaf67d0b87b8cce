"""What the rq57 tests share: running Python in a child process, on its own or
with the i2c-dev emulation preloaded (the emulation reads its scene once per
process, so each scene on a bus gets its own child)."""
import json
import os
import subprocess
import sys

import pytest

PYTHON = os.environ.get("RQ57_PYTHON", sys.executable)
EXAMPLES = os.environ.get("RQ57_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "examples"))


def child_env(**extra):
    env = dict(os.environ)
    for key in ("LD_PRELOAD", "RQ57_SIM", "RQ57_SIM_BUS", "RQ57_TEST_BUS"):
        env.pop(key, None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def i2cdev_env(scene, bus=1, **extra):
    """The environment of a child whose /dev/i2c-<bus> is the virtual sensor looking at `scene`."""
    preload = os.environ.get("RQ57_I2CDEV_PRELOAD")
    if not preload:
        pytest.skip("the i2c-dev emulation library was not built")
    return child_env(LD_PRELOAD=preload, RQ57_SIM=scene, RQ57_SIM_BUS=bus, **extra)


def run_python(args, env, timeout=120, cwd=None):
    return subprocess.run([PYTHON, *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def run_json(code, env, cwd=None):
    """Runs `code` in a child; its last line of output is JSON, returned parsed."""
    p = run_python(["-c", code], env, cwd=cwd)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1])
