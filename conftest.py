"""Shared pytest set-up: the extension modules are imported from the build tree.

QVX_BUILD_DIR names the CMake build folder (default: build/ at the repository
root); its python/ sub-folder holds the modules built by qvx_add_python_module
and is put first on sys.path.
"""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_DIR = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
PYTHON_MODULE_DIR = BUILD_DIR / "python"

if str(PYTHON_MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_MODULE_DIR))


def python_module_name(base: str) -> str:
    """Module name as built for the running interpreter, e.g. simdscout311."""
    return f"{base}{sys.version_info.major}{sys.version_info.minor}"
