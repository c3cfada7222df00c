"""Every function's table against the table it gave when its golden file was
written (golden/*.arrow): schema, chunks, nulls and every value bit for bit, so
that a change of how a table is built or handed to pyarrow cannot change what
arrives. Columns without nulls must arrive without a validity bitmap.

The inputs are those of test_gridlens.py and a fixture market like that of
test_gridlens_views.py; the rows of the market and indicators views, which
come in the order their tasks end, are compared in stock and date order.

    QVX_BUILD_DIR=build .venv/bin/python python_extra/tests/test_gridlens_golden.py --write

writes the golden files anew from the build's module (only when a table is
meant to change)."""

import importlib
import pathlib
import sys

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parents[1])]  # when run as a script
from conftest import python_module_name  # noqa: E402
from test_gridlens import CASES  # noqa: E402

qv = importlib.import_module(python_module_name("quanvex"))
gl = importlib.import_module(python_module_name("gridlens"))

GOLDEN = HERE / "golden"
D = qv.Datetime


def sorted_rows(t):
    """Stock and date order (code, then the first timestamp column)."""
    date = next(n for n, ty in zip(t.column_names, t.schema.types) if pa.types.is_timestamp(ty))
    return t.sort_by([(t.column_names[0], "ascending"), (date, "ascending")])


def record_cases():
    """The tables of the functions of one host object, on the inputs of
    test_gridlens.py and on a K-line series long enough to span many pages."""
    out = {name: lambda make=make, name=name: getattr(gl, name)(make())
           for name, (make, _) in CASES.items()}
    records = qv.testing.syntheticKRecords(10_000)
    out["kline_10000"] = lambda: gl.kdata_to_pa(qv.KData.fromRecords(records))
    out["kline_10000/records"] = lambda: gl.krecords_to_pa(records)
    return out


def market_cases(fx):
    """The market and indicators views of a fixture market; a Null stock has
    no K data and gives no rows, cal_len 1 leaves MA(CLOSE, 3) without a value
    per date (a null block)."""
    days, stocks = fx.tradingDays(), list(fx.stocks())
    with_null = stocks[:2] + [qv.Stock()] + stocks[2:]
    inds = [qv.CLOSE(), qv.MA(qv.CLOSE(), 3), qv.VOL()]
    return {
        "market_view": lambda: gl.get_market_view_pyarrow(stocks, days[20]),
        "market_view_last": lambda: gl.get_market_view_pyarrow(with_null),
        "inds_view_query": lambda: gl.get_inds_view_pyarrow(stocks, inds, qv.KQueryByIndex(0)),
        "inds_view_query_part": lambda: gl.get_inds_view_pyarrow(with_null, inds,
                                                                 qv.KQueryByIndex(10, 25)),
        "inds_view_date": lambda: gl.get_inds_view_pyarrow(stocks, inds, days[20]),
        "inds_view_date_nulls": lambda: gl.get_inds_view_pyarrow(with_null, inds, days[20],
                                                                 cal_len=1),
    }


SORTED = {"market_view", "market_view_last", "inds_view_query", "inds_view_query_part",
          "inds_view_date", "inds_view_date_nulls"}


class Market:
    """The fixture market of the market cases (five stocks, 200 days, share
    counts and a report) on a pool of three workers."""

    def __enter__(self):
        qv.testing.initPool(3)
        self.fx = qv.testing.MarketFixture.build(qv.testing.MarketSpec(stocks=5, days=200))
        for s in self.fx.stocks():
            s.setWeightList(qv.StockWeightList([qv.StockWeight(D(2019, 6, 3), totalCount=2.0e8,
                                                               freeCount=1.5e8)]))
            s.setHistoryFinance([qv.HistoryFinanceInfo(D(2019, 10, 30), D(2019, 9, 30),
                                                       [0.5, 0.0, 0.0, 4.0])])
        return self.fx

    def __exit__(self, *exc):
        qv.StockManager.instance().reset()
        qv.testing.releasePool()


def value_bits(chunk):
    """The values of a chunk as comparable bytes: floats and timestamps by
    their bits (a NaN stays that NaN), null slots left out."""
    valid = ~np.asarray(chunk.is_null().to_numpy(zero_copy_only=False), dtype=bool)
    if pa.types.is_floating(chunk.type) or pa.types.is_timestamp(chunk.type) or \
            pa.types.is_integer(chunk.type):
        values = chunk.buffers()[1]
        width = chunk.type.bit_width // 8
        raw = np.frombuffer(values, dtype=np.uint8)[chunk.offset * width:
                                                    (chunk.offset + len(chunk)) * width]
        return raw.reshape(len(chunk), width)[valid].tobytes()
    return [v for v, ok in zip(chunk.to_pylist(), valid) if ok]


def assert_same_bits(got, want, name):
    assert got.schema.equals(want.schema, check_metadata=True), f"{name}:\n{got.schema}\n!=\n" \
                                                                f"{want.schema}"
    assert got.num_rows == want.num_rows, name
    for i, field in enumerate(want.schema):
        g, w = got.column(i), want.column(i)
        where = f"{name}.{field.name}"
        assert g.null_count == w.null_count, where
        gc, wc = g.combine_chunks(), w.combine_chunks()
        assert gc.is_null().equals(wc.is_null()), where
        assert value_bits(gc) == value_bits(wc), where


def all_cases():
    yield from record_cases().items()
    with Market() as fx:
        yield from market_cases(fx).items()


def run_case(name, make):
    t = make()
    assert isinstance(t, pa.Table), name
    return sorted_rows(t) if name in SORTED else t


@pytest.fixture(autouse=True)
def fixed_now():
    """Open positions are valued at Datetime.now(): the time of the golden files."""
    qv.testing.setFakeNow(D(2020, 3, 2, 15))
    yield
    qv.testing.clearFakeNow()


def golden_file(name):
    """Cases "name/variant" share the file of "name"."""
    return GOLDEN / f"{name.split('/')[0]}.arrow"


def read_golden(name):
    with pa.OSFile(str(golden_file(name))) as f:
        return pa.ipc.open_file(f).read_all()


def test_every_table_is_the_one_of_its_golden_file():
    names = []
    for name, make in all_cases():
        names.append(name)
        got = run_case(name, make)
        assert_same_bits(got, read_golden(name), name)
        # A sorted table is a new one; the chunks of the others are as they arrived.
        if name not in SORTED:
            assert all(c.num_chunks == (1 if got.num_rows else 0) for c in got.columns), name
            for c in got.columns:
                for chunk in c.chunks:
                    if chunk.null_count == 0:
                        assert chunk.buffers()[0] is None, f"{name}.{c}: a validity bitmap"
    assert sorted({golden_file(n) for n in names}) == sorted(GOLDEN.glob("*.arrow"))


def write_golden():
    GOLDEN.mkdir(exist_ok=True)
    qv.testing.setFakeNow(D(2020, 3, 2, 15))
    options = pa.ipc.IpcWriteOptions(compression="zstd")
    for name, make in all_cases():
        if "/" in name:
            continue
        t = run_case(name, make)
        with pa.OSFile(str(golden_file(name)), "wb") as f:
            with pa.ipc.new_file(f, t.schema, options=options) as w:
                w.write_table(t)
        print(name, t.num_rows, "rows")
    qv.testing.clearFakeNow()


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    write_golden()


def test_large_tables_arrive_inside_their_stream():
    """The K-line and indicators tables reach pyarrow in the memory of their
    IPC stream: the columns' buffers follow each other there in column order,
    each padded to 8 bytes; the stream's bytes are the module's and are
    read-only for pyarrow."""
    records = qv.testing.syntheticKRecords(100_000)
    tables = [gl.kdata_to_pa(qv.KData.fromRecords(records)), gl.krecords_to_pa(records)]
    with Market() as fx:
        tables.append(gl.get_inds_view_pyarrow(list(fx.stocks()), [qv.CLOSE(), qv.VOL()],
                                               qv.KQueryByIndex(0)))
    for t in tables:
        spans = [(b.address, b.size) for c in t.columns for b in c.chunk(0).buffers() if b]
        for (a, n), (b, _) in zip(spans, spans[1:]):
            assert a + n <= b <= a + n + 7, (t.schema, spans)
        values = t.column(t.num_columns - 1).chunk(0).buffers()[1]
        assert not values.is_mutable
