"""Tests of the CPU support probe module (simdscout<major><minor>)."""

import importlib
import pathlib
import sys
import threading

import pytest

MODULE_NAME = f"simdscout{sys.version_info.major}{sys.version_info.minor}"

# Vendors whose AVX flag the feature library reports; any other vendor gives False.
KNOWN_VENDORS = {"GenuineIntel", "AuthenticAMD", "HygonGenuine", "CentaurHauls", "Shanghai"}


@pytest.fixture(scope="module")
def simdscout():
    try:
        return importlib.import_module(MODULE_NAME)
    except ModuleNotFoundError as e:
        pytest.fail(f"{MODULE_NAME} is not built or not on sys.path ({e}); "
                    f"sys.path[0] = {sys.path[0]}")


def cpuinfo_first_processor():
    """vendor_id and flags of the first processor in /proc/cpuinfo."""
    text = pathlib.Path("/proc/cpuinfo").read_text()
    fields = {}
    for line in text.splitlines():
        if not line.strip():
            if fields:
                break
            continue
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    return fields.get("vendor_id", ""), set(fields.get("flags", "").split())


def test_import_under_build_version(simdscout):
    assert simdscout.__name__ == MODULE_NAME
    assert simdscout.__doc__ is None
    public = sorted(n for n in dir(simdscout) if not n.startswith("_"))
    assert public == ["support_arrow"]
    doc = simdscout.support_arrow.__doc__
    assert doc.startswith("support_arrow() -> bool")
    assert "check support arrow" in doc


@pytest.mark.skipif(not pathlib.Path("/proc/cpuinfo").exists(), reason="no /proc/cpuinfo")
def test_answer_agrees_with_cpuinfo(simdscout):
    result = simdscout.support_arrow()
    assert type(result) is bool
    vendor, flags = cpuinfo_first_processor()
    # The kernel shows "avx" only when the processor has it and the OS saves
    # the AVX state, which is what the probe checks.
    expected = vendor in KNOWN_VENDORS and "avx" in flags
    assert result is expected, f"vendor {vendor!r}, avx in flags: {'avx' in flags}"


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((None,), {}), (("x", 2), {}),
                                         ((), {"flag": True})])
def test_any_argument_is_a_type_error(simdscout, args, kwargs):
    with pytest.raises(TypeError) as err:
        simdscout.support_arrow(*args, **kwargs)
    assert "() -> bool" in str(err.value)


def test_repeated_and_concurrent_calls_agree(simdscout):
    first = simdscout.support_arrow()
    assert all(simdscout.support_arrow() is first for _ in range(1000))

    results = []

    def worker():
        results.extend(simdscout.support_arrow() for _ in range(200))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 800 and all(r is first for r in results)


def test_reimport_gives_the_working_module(simdscout):
    answer = simdscout.support_arrow()
    del sys.modules[MODULE_NAME]
    try:
        again = importlib.import_module(MODULE_NAME)
        assert again.support_arrow() is answer
        assert sorted(n for n in dir(again) if not n.startswith("_")) == ["support_arrow"]
    finally:
        sys.modules[MODULE_NAME] = simdscout
