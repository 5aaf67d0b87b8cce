"""`import rq57` from an installed tree: cmake --install into a fresh prefix,
then a Python that sees only that prefix's site-packages."""
import os
import subprocess

from conftest import child_env, run_json

BUILD = os.environ.get("RQ57_BUILD_DIR")
CMAKE = os.environ.get("RQ57_CMAKE", "cmake")
SITE = os.environ.get("RQ57_PYTHON_INSTALL_DIR", "")


def test_the_installed_package_imports_and_ranges_without_the_build_tree(tmp_path):
    assert BUILD and SITE, "run through ctest: it names the build tree and the install folder"
    prefix = tmp_path / "prefix"
    p = subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    site = prefix / SITE
    assert (site / "rq57" / "__init__.py").is_file()

    env = child_env(PYTHONPATH=str(site))
    got = run_json(f"""
import json, rq57
with rq57.open(sim="distance=700") as s:
    rs = list(s.stream(8))[3:]
maps = open("/proc/self/maps").read()
print(json.dumps(dict(file=rq57.__file__, ok=[r.ok for r in rs], dist=rs[-1].distance_mm,
                      from_build=[l for l in maps.splitlines() if {BUILD!r} in l])))
""", env, cwd=tmp_path)  # not where a build tree's package could be found
    assert got["file"] == str(site / "rq57" / "__init__.py")
    assert got["ok"] == [True] * 5 and abs(got["dist"] - 700) < 20
    assert got["from_build"] == []  # nothing of the build tree is loaded
