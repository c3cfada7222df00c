"""The README's Python example is the code of demo/read_kdata.py, which the main
job runs, and it is five lines; run as the main job runs it (after qvx_demo
filled a private server), it prints the frame and nothing on stderr."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, PYTHON_MODULE_DIR

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_example_is_the_demo_script():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## K data into pandas"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1).splitlines()
    script = [line for line in (ROOT / "demo" / "read_kdata.py").read_text().splitlines()
              if line and not line.startswith("#")]
    assert example == script
    assert len(example) == 5


@pytest.mark.skipif(not (BUILD_DIR / "bin" / "qvx_demo").exists()
                    or shutil.which("clickhouse-server") is None,
                    reason="needs build/bin/qvx_demo and a ClickHouse server to start")
def test_demo_script_prints_the_frame_and_nothing_on_stderr(tmp_path):
    # The main job's step, on a private server of its own: the default
    # databases qvx_base and qvx_data that the example reads are its alone.
    err = tmp_path / "stderr.txt"
    r = subprocess.run(
        ["bash", str(ROOT / "scripts" / "with-clickhouse.sh"), "bash", "-c",
         f'"$0" > /dev/null && exec "$1" demo/read_kdata.py 2> "$2"',
         str(BUILD_DIR / "bin" / "qvx_demo"), sys.executable, str(err)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
        env={**os.environ, "PYTHONPATH": str(PYTHON_MODULE_DIR)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert err.read_text() == ""
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["datetime", "open", "high", "low", "close", "amount", "volume"]
    assert [line.split()[:2] for line in lines[1:]] == [
        [str(i), d] for i, d in enumerate(["2023-12-25", "2023-12-26", "2023-12-27", "2023-12-28",
                                           "2023-12-29"])]
