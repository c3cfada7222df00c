"""The README's Python example is the code of demo/read_kdata.py, which the main
job runs, and it is five lines."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_example_is_the_demo_script():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## K data into pandas"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1).splitlines()
    script = [line for line in (ROOT / "demo" / "read_kdata.py").read_text().splitlines()
              if line and not line.startswith("#")]
    assert example == script
    assert len(example) == 5
