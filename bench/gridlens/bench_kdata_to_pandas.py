"""K data into pandas, read included, against clickhouse-driver's query_dataframe.

    scripts/with-clickhouse.sh env QVX_BUILD_DIR=build .venv/bin/python \\
        bench/gridlens/bench_kdata_to_pandas.py [ROWS...] [ROUNDS]

(default: 1,000,000 and 5,000,000 rows, 5 paired rounds). Runs against the
private server of scripts/with-clickhouse.sh (QVX_CH_HOST, QVX_CH_PORT).

For each size a throw-away market holds ROUNDS + 1 stocks of ROWS one-minute
bars each. A round reads one stock that neither side has read before (cold:
the host keeps no K data of it yet), on both sides, alternating which side
goes first:

  gridlens      gl.kdata_to_pa(stock.getKData(query)).to_pandas(): the host's
                K-data read through the ledgerlink plug-in, the Arrow view and
                its hand-over to pyarrow, pyarrow's to_pandas
  driver        clickhouse-driver's query_dataframe of the SELECT that the
                plug-in sends for those rows, in a process of its own
                (bench/ledgerlink/driver_peer.py), numpy columns

Each side's time is its own wall time of the call; its memory is the peak
resident size over the call above the process's size before it. Printed: min
and median of each side, the ratio of the minimums, the peaks beside the
frame's size, and the machine's load. For the peaks, the floor of any road
that ends in to_pandas() while its table is held: the table's bytes plus what
pyarrow's own to_pandas adds for a table it built itself, measured in a fresh
process (at 1M rows the rounds may reuse memory that the round before freed,
and then stay below that floor).
"""

import gc
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from clickhouse_driver import Client

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
BUILD = BUILD if BUILD.is_absolute() else ROOT / BUILD
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT / "common_clickhouse" / "testing"))
import base_tables  # noqa: E402
SUFFIX = f"{sys.version_info.major}{sys.version_info.minor}"
qv = __import__(f"quanvex{SUFFIX}")
gl = __import__(f"gridlens{SUFFIX}")

HOST, PORT = os.environ.get("QVX_CH_HOST"), os.environ.get("QVX_CH_PORT")
# The statement the ledgerlink plug-in sends for a date query from before the
# first bar (no date condition).
SQL = ("select toUInt32(date), open, high, low, close, amount, volume from min_k where "
       "market='SH' and code='{code}' order by date")
# Every table of the base-information database; the weights, bond rates and
# finance reports stay empty.
BASE_TABLES = base_tables.MARKET_TABLES + base_tables.FIGURE_TABLES
DAY_K = ("CREATE TABLE {db}.day_k (market String, code String, date DateTime, open UInt32, "
         "high UInt32, low UInt32, close UInt32, amount UInt64, volume UInt64) "
         "ENGINE = MergeTree PARTITION BY market ORDER BY (market, code, date)")
MIN_K = ("CREATE TABLE {db}.min_k (market String, code String, date DateTime, open UInt32, "
         "high UInt32, low UInt32, close UInt32, amount UInt64, volume UInt64) "
         "ENGINE = MergeTree PARTITION BY (market, toYear(date)-toYear(date)%10) "
         "ORDER BY (market, code, date)")


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def median(v):
    v = sorted(v)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def select_count(ch):
    """The server's count of select statements so far; this statement is
    one of them."""
    return ch.execute("select value from system.events where event = 'SelectQuery'")[0][0]


def machine():
    return f"{os.cpu_count()} cores, load average {' '.join(open('/proc/loadavg').read().split()[:3])}"


class BenchMarket:
    """A throw-away base database and data database (the K-line table made by
    `kline_ddl`), with the market SH and its stock types; `load()` loads them
    into the host through ledgerlink, `drop()` removes them."""

    def __init__(self, ch, base, data, kline_ddl):
        self.ch, self.base, self.data = ch, base, data
        for db in (self.base, self.data):
            ch.execute(f"DROP DATABASE IF EXISTS {db}")
            ch.execute(f"CREATE DATABASE {db}")
        for ddl in BASE_TABLES:
            ch.execute(ddl.format(db=self.base))
        ch.execute(kline_ddl.format(db=self.data))
        ch.execute(f"INSERT INTO {self.base}.market VALUES",
                   [("SH", "Shanghai", "SSE", "000001", 20240105, 930, 1130, 1300, 1500)])
        ch.execute(f"INSERT INTO {self.base}.stocktypeinfo VALUES",
                   [(1, 2, 0.01, 0.01, 100, 1000000, "A shares"),
                    (2, 2, 0.01, 0.01, 100, 1000000, "Index")])

    def add_stocks(self, codes):
        """Stock rows for `codes`: 000001 an index (type 2), the others A shares."""
        self.ch.execute(f"INSERT INTO {self.base}.stock VALUES",
                        [("SH", c, f"Stock {c}", 2 if c == "000001" else 1, 1, 19900101, 99999999)
                         for c in codes])

    def fill_day_bars(self, stocks, days, first_day):
        """`days` day bars from `first_day` (UTC seconds) for 000001 and the
        stocks 600000 on, in one statement: stock s is row number // days, bar
        d its remainder; prices wander with both so that every stock differs."""
        self.ch.execute(
            f"INSERT INTO {self.data}.day_k SELECT 'SH', "
            f"if(intDiv(number, {days}) = 0, '000001', "
            f"toString(600000 + intDiv(number, {days}) - 1)), "
            f"toDateTime({first_day} + (number % {days}) * 86400), "
            f"toUInt32(10000 + (number * 7919) % 3001) AS o, o + 50, o - 40, "
            f"o + (number * 31) % 61 - 30, number * 1234 + 99, number * 100 + 7 "
            f"FROM numbers({(stocks + 1) * days})")
        self.ch.execute(f"OPTIMIZE TABLE {self.data}.day_k FINAL")

    def load(self):
        # The host's start-up, so that ledgerlink's factor store connects to
        # this server too.
        sm = qv.StockManager.instance()
        sm.reset()
        settings = {"type": "ledgerlink", "host": HOST, "port": PORT}
        sm.init({**settings, "db": self.base}, None, {**settings, "db": self.data})
        assert sm.dataReady()

    def drop(self):
        qv.StockManager.instance().reset()
        for db in (self.base, self.data):
            self.ch.execute(f"DROP DATABASE IF EXISTS {db}")


class Market(BenchMarket):
    """`stocks` stocks of `rows` one-minute bars each (filled server-side,
    merged), loaded into the host."""

    def __init__(self, ch, rows, stocks):
        tag = f"{os.getpid()}_{rows}"
        super().__init__(ch, f"qvx_bench_base_{tag}", f"qvx_bench_data_{tag}", MIN_K)
        self.codes = [f"{600000 + i}" for i in range(stocks)]
        ch.execute(f"INSERT INTO {self.base}.stock VALUES",
                   [("SH", c, f"Stock {c}", 1, 1, 19900101, 99999999) for c in self.codes])
        for i, code in enumerate(self.codes):
            ch.execute(
                f"INSERT INTO {self.data}.min_k SELECT 'SH', '{code}', "
                f"toDateTime(1262304000 + number * 60), toUInt32(10000 + (number + {i}) % 5000) "
                f"AS o, o + 30, o - 20, o + 5, number * 1234 + 99, number * 100 + 7 "
                f"FROM numbers({rows})")
        ch.execute(f"OPTIMIZE TABLE {self.data}.min_k FINAL")
        self.load()


class DriverPeer:
    """driver_peer.py in a process of its own, driven over its stdin."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "bench" / "ledgerlink" / "driver_peer.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        hello = self.proc.stdout.readline().split()
        if not hello or hello[0] != "ready":
            sys.exit(f"clickhouse-driver peer: {' '.join(hello)}")
        self.version = hello[1]

    def frame(self, db, sql):
        self.proc.stdin.write(f"frame {db} {sql}\n")
        self.proc.stdin.flush()
        seconds, rows, peak, before = self.proc.stdout.readline().split()
        return float(seconds), int(rows), (int(peak) - int(before)) / 1024

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


def gridlens_frame(code, query):
    """The README's road, timed in parts: read, hand-over, to_pandas."""
    stock = qv.StockManager.instance()[f"SH{code}"]
    t0 = time.perf_counter()
    kdata = stock.getKData(query)
    t1 = time.perf_counter()
    table = gl.kdata_to_pa(kdata)
    t2 = time.perf_counter()
    del kdata
    frame = table.to_pandas()
    t3 = time.perf_counter()
    return frame, (t3 - t0, t1 - t0, t2 - t1, t3 - t2)


def measure_gridlens(code, query):
    gc.collect()
    before = status_kb("VmRSS:")
    reset_peak()
    frame, times = gridlens_frame(code, query)
    peak = (status_kb("VmHWM:") - before) / 1024
    return frame, times, peak


# pyarrow's to_pandas of a table it built itself from numpy columns of the
# frame's shape, in a fresh process (no memory freed by earlier rounds to
# reuse): prints the table's bytes and the resident size to_pandas added.
FLOOR = """
import gc, sys, numpy as np, pyarrow as pa
def kb(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field))
def table(n):
    cols = {"datetime": np.arange(n, dtype=np.int64).view("datetime64[ns]")}
    cols.update((c, np.random.rand(n)) for c in ("open", "high", "low", "close", "amount",
                                                  "volume"))
    return pa.table(cols)
table(1000).to_pandas()
t = table(int(sys.argv[1]))
gc.collect()
before = kb("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
frame = t.to_pandas()
print(t.nbytes, (kb("VmHWM:") - before) * 1024)
"""


def pyarrow_floor(rows):
    """The least peak of any road that ends in to_pandas() with its table
    still held: the table's bytes plus what pyarrow's own to_pandas adds, in
    MB."""
    out = subprocess.run([sys.executable, "-c", FLOOR, str(rows)], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) / 2**20, int(out[1]) / 2**20


def check_same_rows(frame, ch, db, code):
    """Our frame against the driver's raw rows, scaled as the plug-in scales
    them (untimed)."""
    raw = ch.execute(SQL.format(code=code), columnar=True, settings={"use_numpy": False})
    raw = [np.asarray(c, dtype=np.int64) for c in raw]
    want = pd.DataFrame({"datetime": pd.to_datetime(raw[0], unit="s").astype("datetime64[ns]"),
                         "open": raw[1] / 1000.0, "high": raw[2] / 1000.0, "low": raw[3] / 1000.0,
                         "close": raw[4] / 1000.0, "amount": raw[5] / 10000.0,
                         "volume": raw[6] / 1000.0})
    pd.testing.assert_frame_equal(frame, want, check_exact=True)


def run_size(ch, peer, rows, rounds):
    market = Market(ch, rows, rounds + 1)
    query = qv.KQueryByDate(qv.Datetime(1960, 1, 1), qv.Datetime(), "MIN")
    ours, parts, our_peaks, theirs, their_peaks = [], [], [], [], []
    frame_mb = 0.0
    try:
        for r, code in enumerate(market.codes):
            sql = SQL.format(code=code)

            def gridlens_side():
                frame, times, peak = measure_gridlens(code, query)
                nonlocal frame_mb
                frame_mb = frame.memory_usage(index=True, deep=True).sum() / 2**20
                assert len(frame) == rows
                if r == 0:
                    ch_db = Client(host=HOST, port=int(PORT), database=market.data)
                    check_same_rows(frame, ch_db, market.data, code)
                del frame
                return times, peak

            def driver_side():
                seconds, got, peak = peer.frame(market.data, sql)
                assert got == rows, f"the driver read {got} rows, not {rows}"
                return seconds, peak

            # Round 0 warms both sides up (imports, connections) and is not kept.
            order = (gridlens_side, driver_side) if r % 2 == 0 else (driver_side, gridlens_side)
            for side in order:
                result = side()
                if r == 0:
                    continue
                if side is gridlens_side:
                    ours.append(result[0][0])
                    parts.append(result[0][1:])
                    our_peaks.append(result[1])
                else:
                    theirs.append(result[0])
                    their_peaks.append(result[1])
    finally:
        market.drop()

    print(f"K data to pandas, read included, {rows} one-minute rows of one stock, cold "
          f"({len(ours)} paired rounds, a new stock each)")
    print(f"  {'':44s} {'min s':>8s} {'median s':>9s} {'peak MB':>9s}")
    print(f"  {'gridlens kdata_to_pa(getKData).to_pandas()':44s} {min(ours):8.4f} "
          f"{median(ours):9.4f} {max(our_peaks):9.1f}")
    print(f"  {'clickhouse-driver ' + peer.version + ' query_dataframe':44s} {min(theirs):8.4f} "
          f"{median(theirs):9.4f} {max(their_peaks):9.1f}")
    best = min(range(len(ours)), key=lambda i: ours[i])
    print(f"  gridlens parts of its fastest round: getKData {parts[best][0]:.3f} s, kdata_to_pa "
          f"{parts[best][1]:.3f} s, to_pandas {parts[best][2]:.3f} s")
    print(f"  ratio of minimums, gridlens / clickhouse-driver: {min(ours) / min(theirs):.2f} x")
    print(f"  frame {frame_mb:.1f} MB; peak above the size before the call: gridlens "
          f"{max(our_peaks) / frame_mb:.3f} x the frame, clickhouse-driver "
          f"{max(their_peaks) / frame_mb:.3f} x")
    floor = pyarrow_floor(rows)
    print(f"  pyarrow's floor: its to_pandas of a {floor[0]:.1f} MB table that it built itself "
          f"from numpy columns of this shape adds {floor[1]:.1f} MB; both together are "
          f"{sum(floor) / frame_mb:.3f} x the frame")
    sys.stdout.flush()


def main():
    if not (HOST and PORT):
        sys.exit("QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")
    args = [int(a) for a in sys.argv[1:]]
    sizes = [a for a in args if a >= 1000] or [1_000_000, 5_000_000]
    rounds = max([5] + [a for a in args if a < 1000])
    ch = Client(host=HOST, port=int(PORT), send_receive_timeout=20)
    peer = DriverPeer()
    print(f"machine: {machine()}")
    try:
        for rows in sizes:
            run_size(ch, peer, rows, rounds)
    finally:
        peer.close()
    print(f"machine: {machine()}")


if __name__ == "__main__":
    main()
