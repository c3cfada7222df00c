"""The README's Python example is the code of demo/read_kdata.py, which the main
job runs, and it is five lines; run as the main job runs it (after qvx_demo
filled a private server), it prints the frame and nothing on stderr. The
README's later Python examples go on from it: run after it in the same
interpreter, they print their views, and the indicators view shows values."""

import json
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


def readme_python_blocks():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## K data into pandas"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.mark.skipif(not (BUILD_DIR / "bin" / "qvx_demo").exists()
                    or shutil.which("clickhouse-server") is None,
                    reason="needs build/bin/qvx_demo and a ClickHouse server to start")
def test_readme_views_go_on_from_the_demo_script_and_the_indicators_show_values(tmp_path):
    blocks = readme_python_blocks()
    assert len(blocks) == 3
    # The blocks one after the other, as a user types them; then what the
    # indicators view's example printed, from its frame.
    script = tmp_path / "readme_views.py"
    script.write_text("".join(blocks) + """
import json
shown = view.groupby("market_code").tail(5)
# A fresh calculation: the mean of each stock's last 20 closes up to the day.
fresh = []
for code in shown["market_code"].unique():
    closes = gl.kdata_to_pa(sm[code].getKData(qv.KQueryByIndex(-24))).to_pandas()["close"]
    fresh += [float(x) for x in closes.rolling(20).mean().tail(5)]
print("CHECK", json.dumps({
    "columns": list(view.columns), "rows": len(view), "stocks": view["market_code"].nunique(),
    "shown": len(shown), "shown_nan": int(shown[["MA5", "MA20"]].isna().sum().sum()),
    "ma20": [float(x) for x in shown["MA20"]], "fresh": fresh}))
""")
    err = tmp_path / "stderr.txt"
    r = subprocess.run(
        ["bash", str(ROOT / "scripts" / "with-clickhouse.sh"), "bash", "-c",
         f'"$0" > /dev/null && exec "$1" "$3" 2> "$2"',
         str(BUILD_DIR / "bin" / "qvx_demo"), sys.executable, str(err), str(script)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
        env={**os.environ, "PYTHONPATH": str(PYTHON_MODULE_DIR)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert err.read_text() == ""
    out = r.stdout.splitlines()
    check = json.loads(out[-1].removeprefix("CHECK "))
    assert check["columns"][-2:] == ["MA5", "MA20"]
    assert check["stocks"] == 5 and check["rows"] == 5 * 24, check
    # Five rows a stock, every one with both averages.
    assert check["shown"] == 5 * 5 and check["shown_nan"] == 0, check
    assert check["ma20"] == pytest.approx(check["fresh"], rel=1e-9), check
