"""Tests of the colwriter Parquet tick writer.

The writer runs inside colwriter_driver, which loads the plug-in by name as the
host does and takes its commands line by line (see colwriter_driver.cpp); the
files it writes are read back with pyarrow.parquet. QVX_BUILD_DIR names the
CMake build folder (default: build/ at the repository root).
"""

import datetime as dt
import os
import pathlib
import subprocess
import tempfile
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
DRIVER = BUILD_DIR / "bin" / "colwriter_driver"

INFO = '{{"name":"colwriter","version": 1.0,"description":"","author":"quanvex.dev"}}'

COLUMNS = ["market", "code", "datetime", "preclose", "open", "high", "low", "close",
           "amount", "volume", "bid", "bidVol", "ask", "askVol"]

# What the files hold once read back. Parquet has no seconds unit, so the
# seconds column is stored as milliseconds without a time zone.
READ_TYPES = {
    "market": pa.string(), "code": pa.string(), "datetime": pa.timestamp("ms"),
    "preclose": pa.uint32(), "open": pa.uint32(), "high": pa.uint32(), "low": pa.uint32(),
    "close": pa.uint32(), "amount": pa.uint64(), "volume": pa.uint64(),
}
LIST_COLUMNS = ["bid", "bidVol", "ask", "askVol"]


class Step:
    def __init__(self, answer, logs):
        self.answer = answer
        self.logs = logs  # (level, function, message)

    def messages(self, level):
        return [m for lv, _, m in self.logs if lv == level]


class Driver:
    """One colwriter_driver process; cmd() sends a command and waits for its answer."""

    def __init__(self, now=None, env=None):
        if not DRIVER.exists():
            pytest.fail(f"{DRIVER} is not built (QVX_BUILD_DIR={BUILD_DIR})")
        args = [str(DRIVER)] + (["--now", now] if now else [])
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True,
                                     env={**os.environ, "TZ": "UTC", **(env or {})})
        first = self._read()
        assert first.answer == f"info {INFO}", self._stderr()

    def _stderr(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def _read(self):
        logs = []
        while True:
            line = self.proc.stdout.readline()
            assert line, f"driver ended early:\n{self._stderr()}"
            line = line.rstrip("\n")
            if not line.startswith("log "):
                return Step(line, logs)
            head, _, message = line[4:].partition(" | ")
            level, _, function = head.partition(" ")
            logs.append((level, function, message))

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        step = self._read()
        assert not step.answer.startswith("error"), step.answer
        return step

    def write(self, wid, ticks=()):
        for t in ticks:
            self.cmd(t)
        return self.cmd(f"write {wid}")

    def finish(self):
        """Ends the process; returns the log records of the writers still held."""
        out, _ = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, self._stderr()
        logs = []
        for line in out.splitlines():
            head, _, message = line[4:].partition(" | ")
            level, _, function = head.partition(" ")
            logs.append((level, function, message))
        return logs

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            if exc[0] is None:
                self.finish()
            else:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def fmt(v):
    return repr(float(v)) if not isinstance(v, str) else v


def tick(wid, code="600000", market="SH", when="2024-03-05 09:30:00.000000",
         preclose=10.0, open=10.1, high=10.5, low=9.9, close=10.2, amount=1000.5, volume=100.0,
         bid=(), bid_amount=(), ask=(), ask_amount=()):
    prices = " ".join(fmt(v) for v in (preclose, open, high, low, close, amount, volume))
    ladders = " ".join("| " + " ".join(fmt(v) for v in side)
                       for side in (bid, bid_amount, ask, ask_amount))
    return f"tick {wid} {market} {code} {when} {prices} {ladders}"


def ticks_files(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


# --- layout -------------------------------------------------------------------


def test_fourteen_columns_zstd_and_one_row_group_per_batch(tmp_path):
    with Driver(now="2024-03-05 09:05:03.007000") as d:
        d.cmd(f"writer A {tmp_path}")
        for n in (3, 1, 2):
            step = d.write("A", [tick("A", code=f"{n}{i:05d}", bid=(1.0,) * i) for i in range(n)])
            assert step.answer == "write A true"
            assert step.messages("info") == [f"Start save {n} ticks to parquet..."]
        step = d.cmd("close A")
        assert step.logs == [("info", "qvx::ParquetWriter::_close", f"Close file: {tmp_path}")]

    assert ticks_files(tmp_path) == ["ticks_20240305.parquet"]
    pf = pq.ParquetFile(tmp_path / "ticks_20240305.parquet")
    schema = pf.schema_arrow
    assert schema.names == COLUMNS
    for name, typ in READ_TYPES.items():
        assert schema.field(name).type == typ, name
        assert schema.field(name).nullable
    for name in LIST_COLUMNS:
        assert pa.types.is_list(schema.field(name).type)
        assert schema.field(name).type.value_type == pa.uint32()
    # No Arrow schema stored, so the seconds unit is not kept; the Parquet
    # types say the rest: unsigned integers, a local (not UTC) time stamp.
    assert pf.metadata.metadata is None
    parquet_schema = pf.schema
    assert "isSigned=false" in str(parquet_schema.column(3).logical_type)
    assert "isAdjustedToUTC=false" in str(parquet_schema.column(2).logical_type)

    md = pf.metadata
    assert md.num_columns == 14
    assert [md.row_group(i).num_rows for i in range(md.num_row_groups)] == [3, 1, 2]
    for i in range(md.num_row_groups):
        for c in range(md.num_columns):
            assert md.row_group(i).column(c).compression == "ZSTD"


# What the writer hands to Parquet: the file's types with the seconds unit.
WRITE_SCHEMA = pa.schema(
    [(name, pa.timestamp("s") if name == "datetime" else typ) for name, typ in READ_TYPES.items()]
    + [(name, pa.list_(pa.uint32())) for name in LIST_COLUMNS])


# Arrow's CPU thread pool takes its size from OMP_NUM_THREADS: one thread, or
# one per core.
ONE_THREAD = {"OMP_NUM_THREADS": "1"}
THREADS = {"OMP_NUM_THREADS": "4"}


@pytest.mark.parametrize("env", [THREADS, ONE_THREAD], ids=["threads", "one-thread"])
def test_file_is_byte_for_byte_what_pyarrows_writer_makes_of_the_same_batches(tmp_path, env):
    # With threads the writer encodes the columns of a row group at once and
    # writes them in turn; on one thread it writes them one after the other. The
    # file must be the one pyarrow's own writer makes of the same batches with
    # the same settings: nulls, empty and ragged ladders, an empty batch,
    # ladders of one length in batches that grow and shrink and then of
    # another, and a batch of more than one row group.
    odd = tick("A", code="000001", preclose="nan", high=4294967.296, amount="-inf",
               bid=[10.0, "nan", 9.98], bid_amount=[1.0, 4294967296.0, 3.0], ask=[10.01])
    batches = [
        [tick("A", code=f"{i:06d}", close=10.0 + i * 0.01,
              bid=[9.99 - j * 0.01 for j in range(i % 6)],
              bid_amount=[100.0 * j for j in range(i % 6)], ask=(10.02,) * (i % 3),
              ask_amount=(5.0,) * (i % 3)) for i in range(2000)] + [odd],
        [],
        [tick("A", code="000003", bid=(9.0, 8.0), bid_amount=(1.0, 2.0))],
    ] + [[tick("A", code=f"{k}{n:02d}{i:03d}", bid=[9.99 - j * 0.01 for j in range(k)],
               bid_amount=[100.0 * (i + j) for j in range(k)],
               ask=[10.01 + j * 0.01 for j in range(k)], ask_amount=(5.0,) * k)
          for i in range(n)] for k, n in ((5, 3), (5, 900), (5, 2), (3, 500))]
    with Driver(now="2024-03-05 09:00:00.000000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        for batch in batches:
            assert d.write("A", batch).answer == "write A true"
        d.cmd(tick("A", code="000004", ask=(11.0, 11.01), ask_amount=(7.0, 8.0)))
        d.cmd("repeat A 1100000")
        assert d.write("A").answer == "write A true"
        d.cmd("close A")
    ours = tmp_path / "ticks_20240305.parquet"
    groups = [2001, 0, 1, 3, 900, 2, 500, 1048576, 51425]
    assert [pq.ParquetFile(ours).metadata.row_group(i).num_rows
            for i in range(len(groups))] == groups

    table = pq.read_table(ours).cast(WRITE_SCHEMA)
    theirs = tmp_path / "pyarrow.parquet"
    with pq.ParquetWriter(theirs, WRITE_SCHEMA, compression="zstd", compression_level=3,
                          store_schema=False, write_page_index=True) as writer:
        start = 0
        for rows in (2001, 0, 1, 3, 900, 2, 500, 1100001):
            writer.write_table(table.slice(start, rows), row_group_size=1048576)
            start += rows
    assert ours.read_bytes() == theirs.read_bytes()


def test_compression_level_is_3(tmp_path):
    # Parquet keeps the codec but not its level: the column chunks must come
    # out as the same Parquet library writes them at level 3 (with its own
    # defaults: a page index, no stored Arrow schema).
    ticks = [tick("A", code=f"{i:06d}", preclose=10 + i * 0.013, open=10 + (i * 7 % 13) * 0.01,
                  high=11 + i % 17 * 0.1, amount=i * 12345.678, volume=i * 37.0,
                  bid=[9.9 - k * 0.01 * (i % 5) for k in range(5)], bid_amount=[i * k for k in range(5)],
                  ask=[10.1 + k * 0.01 for k in range(5)], ask_amount=[(i * 31 + k) % 997 for k in range(5)])
             for i in range(3000)]
    with Driver(now="2024-03-05 09:05:03.007000") as d:
        d.cmd(f"writer A {tmp_path}")
        assert d.write("A", ticks).answer == "write A true"
    ours = pq.ParquetFile(tmp_path / "ticks_20240305.parquet")
    table = ours.read()

    def chunk_sizes(level):
        out = tmp_path / f"level{level}.parquet"
        pq.write_table(table, out, compression="zstd", compression_level=level,
                       store_schema=False, write_page_index=True)
        md = pq.ParquetFile(out).metadata
        return [md.row_group(0).column(c).total_compressed_size for c in range(14)]

    md = ours.metadata
    sizes = [md.row_group(0).column(c).total_compressed_size for c in range(14)]
    assert sizes == chunk_sizes(3)
    assert sizes != chunk_sizes(1)
    assert sizes != chunk_sizes(9)


# --- values ---------------------------------------------------------------------


@pytest.mark.parametrize("value,thousandths", [
    (10.5, 10500),
    (12.25, 12250),
    (1.001, 1000),          # 1.001 * 1000.0 is 1000.9999999999999: truncated, not rounded
    (0.0, 0),
    (-0.0, 0),
    (3.14159, 3142),        # rounded to 3 decimals first
    (0.0005, 1),            # half away from zero
    (4294967.295, 4294967295),  # the largest price the 32-bit columns hold
])
def test_prices_in_thousandths(tmp_path, value, thousandths):
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        t = tick("A", preclose=value, open=value, high=value, low=value, close=value,
                 amount=value, volume=value, bid=[value], ask=[value, value])
        assert d.write("A", [t]).answer == "write A true"
    row = pq.read_table(tmp_path / "ticks_20240305.parquet").to_pylist()[0]
    for name in ("preclose", "open", "high", "low", "close", "amount", "volume"):
        assert row[name] == thousandths, name
    assert row["bid"] == [thousandths]
    assert row["ask"] == [thousandths, thousandths]


def test_amounts_and_volumes_use_64_bits_and_quantities_are_whole_unscaled(tmp_path):
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        t = tick("A", amount=123456789012.345, volume=98765432.1,
                 bid_amount=[100.9, 0.99, 4294967295.0], ask_amount=[7.0])
        big = tick("A", amount=1.8e16, volume=5000000000.0)  # past 2^63 thousandths
        assert d.write("A", [t, big]).answer == "write A true"
    row, big_row = pq.read_table(tmp_path / "ticks_20240305.parquet").to_pylist()
    assert row["amount"] == 123456789012345
    assert row["volume"] == 98765432100
    assert row["bidVol"] == [100, 0, 4294967295]
    assert row["askVol"] == [7]
    assert big_row["amount"] == 18_000_000_000_000_000_000
    assert big_row["volume"] == 5_000_000_000_000


def test_text_time_and_row_order(tmp_path):
    whens = ["2024-03-05 09:30:00.999000", "2024-03-05 09:30:01.000000",
             "1999-12-31 23:59:59.500000"]
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        ticks = [tick("A", market=m, code=c, when=w)
                 for m, c, w in zip(["SH", "SZ", "BJ"], ["600000", "000001", "430047"], whens)]
        assert d.write("A", ticks).answer == "write A true"
    rows = pq.read_table(tmp_path / "ticks_20240305.parquet").to_pylist()
    assert [(r["market"], r["code"]) for r in rows] == [
        ("SH", "600000"), ("SZ", "000001"), ("BJ", "430047")]
    # The fraction of a second is dropped, never rounded up.
    assert [r["datetime"] for r in rows] == [
        dt.datetime(2024, 3, 5, 9, 30, 0), dt.datetime(2024, 3, 5, 9, 30, 1),
        dt.datetime(1999, 12, 31, 23, 59, 59)]


def test_empty_ladders_are_null_lists(tmp_path):
    cases = [  # bid, bid_amount, ask, ask_amount
        ((), (), (), ()),
        ((10.0,), (), (), (5.0,)),
        ((10.0, 9.99, 9.98), (300.0, 200.0), (10.01,), ()),
        ((), (1.0,), (10.01, 10.02), (4.0, 5.0)),
    ]
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        ticks = [tick("A", code=f"{i:06d}", bid=b, bid_amount=ba, ask=a, ask_amount=aa)
                 for i, (b, ba, a, aa) in enumerate(cases)]
        assert d.write("A", ticks).answer == "write A true"
    rows = pq.read_table(tmp_path / "ticks_20240305.parquet").to_pylist()
    for row, (b, ba, a, aa) in zip(rows, cases):
        assert row["bid"] == ([round(v * 1000) for v in b] if b else None)
        assert row["bidVol"] == ([int(v) for v in ba] if ba else None)
        assert row["ask"] == ([round(v * 1000) for v in a] if a else None)
        assert row["askVol"] == ([int(v) for v in aa] if aa else None)
        for name in READ_TYPES:
            assert row[name] is not None, name


# With threads and without, the warning counts every value that became null
# and names the first in record order.
@pytest.mark.parametrize("env", [THREADS, ONE_THREAD], ids=["threads", "one-thread"])
def test_values_that_do_not_fit_become_null_with_one_warning_per_batch(tmp_path, env):
    bad = tick("A", code="000001", preclose="nan", open=-1.0, high=4294967.296, low="inf",
               close=10.0, amount="-inf", volume=2.0e16,
               bid=[10.0, "nan", -0.01], bid_amount=[1.0, 4294967296.0, -0.5],
               ask=[4294967.2955], ask_amount=["nan"])
    good = tick("A", code="000002")
    with Driver(now="2024-03-05 09:00:00.000000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        step = d.write("A", [good, bad, bad])
        assert step.answer == "write A true"
        warnings = step.messages("warning")
        assert len(warnings) == 1
        assert warnings[0].startswith("24 prices, amounts or volumes of 3 ticks are NaN, "
                                      "negative or too large for their column")
        assert "first: preclose of SH000001 = nan" in warnings[0]
        assert d.write("A", [good]).messages("warning") == []

    rows = pq.read_table(tmp_path / "ticks_20240305.parquet").to_pylist()
    assert [r["code"] for r in rows] == ["000002", "000001", "000001", "000002"]
    row = rows[1]
    for name in ("preclose", "open", "high", "low", "amount", "volume"):
        assert row[name] is None, name
    assert row["close"] == 10000
    assert row["bid"] == [10000, None, None]
    assert row["bidVol"] == [1, None, None]
    assert row["ask"] == [None]
    assert row["askVol"] == [None]
    assert rows[0]["open"] == 10100 and rows[0]["volume"] == 100000


@pytest.mark.parametrize("env", [THREADS, ONE_THREAD], ids=["threads", "one-thread"])
def test_first_value_that_does_not_fit_is_the_first_in_record_order(tmp_path, env):
    # A later column of an earlier record comes before an earlier column of a
    # later one, and a price before a ladder of the same record.
    ticks = [tick("A", code="000001"), tick("A", code="000002", bid=[1.0, "nan"], ask=["inf"]),
             tick("A", code="000003", preclose=-1.0), tick("A", code="000004", volume="nan",
                                                          ask_amount=[-1.0])]
    with Driver(now="2024-03-05 09:00:00.000000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        step = d.write("A", ticks)
        assert step.answer == "write A true"
        assert step.messages("warning") == [
            "5 prices, amounts or volumes of 4 ticks are NaN, negative or too large for their "
            "column and were written as null (first: bid of SH000002 = nan)"]


@pytest.mark.parametrize("field,value,stored", [
    # Prices below 4294967.2955 round to at most 4294967.295 and fit.
    ("high", 4294967.2951, 4294967295),
    ("high", 4294967.295499999, 4294967295),
    ("high", 4294967.2955, None),
    # Amounts up to the double whose rounded product stays below 2^64.
    ("amount", 1.8446744073709e16, 18446744073709000704),
    ("amount", 1.8446744073709548e16, 18446744073709547520),
    ("amount", 1.844674407370955e16, None),
    ("bid_amount", 4294967295.9, 4294967295),
    ("bid_amount", 4294967296.0, None),
])
def test_largest_values_that_fit_and_the_least_that_do_not(tmp_path, field, value, stored):
    column = {"bid_amount": "bidVol"}.get(field, field)
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        t = tick("A", **{field: [value] if field == "bid_amount" else value})
        step = d.write("A", [t])
        assert step.answer == "write A true"
        assert len(step.messages("warning")) == (1 if stored is None else 0)
    row = pq.read_table(tmp_path / "ticks_20240305.parquet").to_pylist()[0]
    assert row[column] == ([stored] if field == "bid_amount" else stored)


# --- file names and the writer's states ---------------------------------------------


def test_day_name_then_time_suffix_with_the_settable_clock(tmp_path):
    with Driver() as d:
        d.cmd("now 2024-03-05 09:05:03.007000")
        d.cmd(f"writer A {tmp_path}")
        assert d.write("A", [tick("A", code="000001")]).answer == "write A true"
        assert d.write("A", [tick("A", code="000002")]).answer == "write A true"
        # A second writer on the same day takes the time-suffixed name.
        d.cmd("now 2024-03-05 10:00:00.000000")
        d.cmd(f"writer B {tmp_path}/")
        assert d.write("B", [tick("B", code="000003")]).answer == "write B true"
        # The same writer written again after close opens a new file.
        d.cmd("close A")
        d.cmd("now 2024-03-05 11:22:33.044000")
        assert d.write("A", [tick("A", code="000004")]).answer == "write A true"
        # An open file stays open across midnight.
        d.cmd("now 2024-03-06 00:00:01.000000")
        assert d.write("A", [tick("A", code="000005")]).answer == "write A true"
        logs = d.finish()
    assert ("info", "qvx::ParquetWriter::_close", f"Close file: {tmp_path}/") in logs

    assert ticks_files(tmp_path) == ["ticks_20240305.parquet",
                                     "ticks_20240305_100000000.parquet",
                                     "ticks_20240305_112233044.parquet"]

    def codes(name):
        return pq.read_table(tmp_path / name).column("code").to_pylist()
    assert codes("ticks_20240305.parquet") == ["000001", "000002"]
    assert codes("ticks_20240305_100000000.parquet") == ["000003"]
    assert codes("ticks_20240305_112233044.parquet") == ["000004", "000005"]
    md = pq.ParquetFile(tmp_path / "ticks_20240305_112233044.parquet").metadata
    assert md.num_row_groups == 2


def test_empty_batch_opens_the_file(tmp_path):
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        step = d.write("A")
        assert step.answer == "write A true"
        assert step.messages("info") == ["Start save 0 ticks to parquet..."]
        assert ticks_files(tmp_path) == ["ticks_20240305.parquet"]
    table = pq.read_table(tmp_path / "ticks_20240305.parquet")
    assert table.num_rows == 0
    assert table.schema.names == COLUMNS


@pytest.mark.parametrize("env", [THREADS, ONE_THREAD], ids=["threads", "one-thread"])
def test_each_batch_is_in_the_file_when_its_write_returns(tmp_path, env):
    day = tmp_path / "ticks_20240305.parquet"
    sizes = []
    with Driver(now="2024-03-05 09:00:00.000000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        for n, prefix in ((10, "1"), (3000, "2"), (1, "3")):
            assert d.write("A", many_ticks("A", n, prefix)).answer == "write A true"
            sizes.append(day.stat().st_size)
        d.cmd("close A")
    md = pq.ParquetFile(day).metadata
    for i, size in enumerate(sizes):
        group = md.row_group(i)
        ends = [min(filter(None, [c.dictionary_page_offset, c.data_page_offset]))
                + c.total_compressed_size for c in map(group.column, range(group.num_columns))]
        assert max(ends) <= size, i
    assert day.stat().st_size > sizes[-1]  # the footer came with the close


def test_missing_folder_gives_false_and_the_next_write_retries(tmp_path):
    folder = tmp_path / "later"
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {folder}")
        for _ in range(2):
            step = d.write("A", [tick("A")])
            assert step.answer == "write A false"
            errors = step.messages("error")
            assert errors == [f"Failed to open file: {folder}/ticks_20240305.parquet with error: "
                              f"IOError: Failed to open local file '{folder}/ticks_20240305.parquet'."
                              " Detail: [errno 2] No such file or directory"]
        assert not folder.exists()
        folder.mkdir()
        step = d.write("A", [tick("A", code="000009")])
        assert step.answer == "write A true"
        assert step.messages("error") == []
        # Closing a writer after its failures closes only what it opened.
        assert d.cmd("close A").logs == [("info", "qvx::ParquetWriter::_close",
                                           f"Close file: {folder}")]
        assert d.cmd("close A").logs == []
    assert pq.read_table(folder / "ticks_20240305.parquet").column("code").to_pylist() == ["000009"]


def test_releasing_an_open_writer_leaves_a_readable_file(tmp_path):
    with Driver(now="2024-03-05 09:00:00.000000") as d:
        d.cmd(f"writer A {tmp_path}")
        assert d.write("A", [tick("A", code=f"{i:06d}") for i in range(5)]).answer == "write A true"
        step = d.cmd("release A")
        assert step.logs == [("info", "qvx::ParquetWriter::_close", f"Close file: {tmp_path}")]
        # Readable while the process still runs: the release wrote the footer.
        assert pq.read_table(tmp_path / "ticks_20240305.parquet").num_rows == 5


def plant_file(path):
    path.write_bytes(b"planted")


def plant_dir(path):
    path.mkdir()


def plant_link_to_file(path):
    (path.parent / "victim").write_bytes(b"victim")
    path.symlink_to(path.parent / "victim")


def plant_dangling_link(path):
    path.symlink_to(path.parent / "victim")


@pytest.mark.parametrize("plant", [None, plant_file, plant_dir, plant_link_to_file,
                                   plant_dangling_link])
def test_name_collisions_keep_every_file_intact(tmp_path, plant):
    day = tmp_path / "ticks_20240305.parquet"
    if plant:
        plant(day)
    # Three writers open within one millisecond.
    with Driver(now="2024-03-05 09:05:03.007000") as d:
        for wid in "ABC":
            d.cmd(f"writer {wid} {tmp_path}")
            step = d.write(wid, [tick(wid, code=f"00000{wid}")])
            assert step.answer == f"write {wid} true"
        for wid in "ABC":
            assert d.write(wid, [tick(wid, code=f"10000{wid}")]).answer == f"write {wid} true"

    names = ["ticks_20240305_090503007.parquet", "ticks_20240305_090503007_1.parquet",
             "ticks_20240305_090503007_2.parquet"]
    if plant is None:
        names = ["ticks_20240305.parquet"] + names[:2]
    for wid, name in zip("ABC", names):
        codes = pq.read_table(tmp_path / name).column("code").to_pylist()
        assert codes == [f"00000{wid}", f"10000{wid}"], name

    if plant is plant_file:
        assert day.read_bytes() == b"planted"
    if plant is plant_dir:
        assert day.is_dir() and not any(day.iterdir())
    if plant is plant_link_to_file:
        assert (tmp_path / "victim").read_bytes() == b"victim"
    if plant is plant_dangling_link:
        assert day.is_symlink() and not (tmp_path / "victim").exists()


def test_writers_in_two_processes_never_share_a_file(tmp_path):
    # Same clock reading in both processes: every opening races for the same names.
    script = "".join(
        f"writer W{i} {tmp_path}\n" + tick(f"W{i}", code=f"{{p}}{i:05d}") + f"\nwrite W{i}\n"
        for i in range(20))
    procs = []
    for p in "12":
        procs.append(subprocess.Popen(
            [str(DRIVER), "--now", "2024-03-05 09:05:03.007000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, env={**os.environ, "TZ": "UTC"}))
    outs = [proc.communicate(script.replace("{p}", p), timeout=120)[0]
            for p, proc in zip("12", procs)]
    for proc, out in zip(procs, outs):
        assert proc.returncode == 0
        assert out.count(" true\n") == 20, out

    files = ticks_files(tmp_path)
    assert len(files) == 40
    codes = sorted(c for f in files for c in pq.read_table(tmp_path / f).column("code").to_pylist())
    assert codes == sorted(f"{p}{i:05d}" for p in "12" for i in range(20))


def many_ticks(wid, n, prefix):
    return [tick(wid, code=f"{prefix}{i:05d}", bid=[10.0 + i * 0.01] * 5, bid_amount=[i] * 5)
            for i in range(n)]


@pytest.mark.parametrize("env", [THREADS, ONE_THREAD], ids=["threads", "one-thread"])
def test_failed_write_drops_the_file_writer_and_the_next_write_opens_a_new_file(tmp_path, env):
    day = tmp_path / "ticks_20240305.parquet"
    with Driver(now="2024-03-05 09:05:03.007000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        assert d.write("A", many_ticks("A", 10, "1")).answer == "write A true"
        d.cmd(f"limit {day.stat().st_size + 64}")
        step = d.write("A", many_ticks("A", 3000, "2"))
        assert step.answer == "write A false"
        errors = step.messages("error")
        assert len(errors) == 1 and errors[0].startswith("Failed to write table to parquet: IOError")
        # Dropped without a close: nothing more is logged for it.
        assert d.cmd("close A").logs == []
        d.cmd("limit none")
        d.cmd("now 2024-03-05 09:05:04.000000")
        assert d.write("A", many_ticks("A", 3, "3")).answer == "write A true"
    assert ticks_files(tmp_path) == ["ticks_20240305.parquet", "ticks_20240305_090504000.parquet"]
    codes = pq.read_table(tmp_path / "ticks_20240305_090504000.parquet").column("code").to_pylist()
    assert codes == ["300000", "300001", "300002"]


# With threads the columns are encoded on the writer's threads, whose own
# allocator arenas hold address space that the cap does not take back: they
# share the one arena of the calling thread here.
@pytest.mark.parametrize("env", [{**THREADS, "MALLOC_ARENA_MAX": "1"}, ONE_THREAD],
                         ids=["threads", "one-thread"])
def test_batch_that_cannot_be_converted_throws_before_any_file_step(tmp_path, monkeypatch, env):
    # The system allocator fails as soon as the address space is capped; the
    # first reservation of a batch of a million ticks then cannot be met.
    monkeypatch.setenv("ARROW_DEFAULT_MEMORY_POOL", "system")
    expected = ("write A throw QVX_ASSERT(market_builder.Reserve(total).ok()) "
                "[qvx::ParquetWriter::transToTable] (")

    def failing_write(d):
        d.cmd(tick("A", code="900000"))
        d.cmd("repeat A 1000000")
        d.cmd("memlimit 1000000")
        step = d.cmd("write A")
        d.cmd("memlimit none")
        assert step.answer.startswith(expected), step.answer
        assert step.messages("info") == ["Start save 1000001 ticks to parquet..."]
        assert step.messages("error") == []

    with Driver(now="2024-03-05 09:05:03.007000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        failing_write(d)  # Idle: no file is created
        assert ticks_files(tmp_path) == []
        assert d.write("A", [tick("A", code="000001")]).answer == "write A true"
        failing_write(d)  # Open: the file stays open and unchanged
        d.cmd("now 2024-03-05 09:05:04.000000")
        assert d.write("A", [tick("A", code="000002")]).answer == "write A true"
    assert ticks_files(tmp_path) == ["ticks_20240305.parquet"]
    codes = pq.read_table(tmp_path / "ticks_20240305.parquet").column("code").to_pylist()
    assert codes == ["000001", "000002"]


# Caps that leave room for the batch's table but not for every column's
# pages: some column runs out of memory while others are encoded or wait for
# their turn to write. The write still answers, and the writer goes on.
@pytest.mark.parametrize("cap_mb", [150, 200, 250, 300])
def test_column_running_out_of_memory_fails_the_write_without_hanging(tmp_path, cap_mb):
    ladder = [10.0 + i * 0.01 for i in range(10)]
    with Driver(now="2024-03-05 09:05:03.007000") as d:
        # A hung write is ended after a minute; the driver then ends early.
        watchdog = threading.Timer(60, d.proc.kill)
        watchdog.start()
        try:
            d.cmd(f"writer A {tmp_path}")
            assert d.write("A", [tick("A")]).answer == "write A true"
            d.cmd(tick("A", code="600001", bid=ladder, bid_amount=range(1, 11), ask=ladder,
                       ask_amount=range(1, 11)))
            d.cmd("repeat A 1000000")
            d.cmd(f"memlimit {cap_mb * 1000000}")
            step = d.cmd("write A")
            d.cmd("memlimit none")
            d.cmd("now 2024-03-05 09:05:04.000000")
            after = d.write("A", [tick("A", code="600002")]).answer
            if step.answer.startswith("write A throw"):
                # The file's group was left half written: this write finds
                # it and drops the file, the next one opens a new file.
                assert after == "write A false"
                d.cmd("now 2024-03-05 09:05:05.000000")
                after = d.write("A", [tick("A", code="600003")]).answer
            assert after == "write A true"
        finally:
            watchdog.cancel()
        if step.answer == "write A false":
            errors = step.messages("error")
            assert len(errors) == 1, errors
            assert errors[0].startswith("Failed to write table to parquet: ")
            assert "memory" in errors[0].lower(), errors[0]
        else:
            assert step.answer == "write A true" or step.answer.startswith("write A throw"), \
                step.answer


@pytest.mark.parametrize("env", [THREADS, ONE_THREAD], ids=["threads", "one-thread"])
def test_failed_close_is_logged_and_leaves_the_writer_idle(tmp_path, env):
    day = tmp_path / "ticks_20240305.parquet"
    with Driver(now="2024-03-05 09:05:03.007000", env=env) as d:
        d.cmd(f"writer A {tmp_path}")
        assert d.write("A", many_ticks("A", 10, "1")).answer == "write A true"
        d.cmd(f"limit {day.stat().st_size}")  # no room for the footer
        step = d.cmd("close A")
        assert [lv for lv, _, _ in step.logs] == ["info", "error"]
        assert step.logs[0][2] == f"Close file: {tmp_path}"
        assert step.logs[1][2].startswith("Close failed: IOError")
        assert d.cmd("close A").logs == []
        d.cmd("limit none")
        assert d.write("A", many_ticks("A", 2, "2")).answer == "write A true"
    assert len(ticks_files(tmp_path)) == 2
