"""Writes the same quote snapshots through the colwriter plug-in, through
pyarrow.parquet.ParquetWriter and through duckdb's COPY (ZSTD level 3), in
paired rounds, and prints their times and ratios.

The C++ side (colwriter_bench) converts host snapshots and writes them in
batches; its file is then read back, and the same table, sliced into the same
batches, goes through pyarrow's writer with the plug-in's settings (ZSTD 3,
page index, no stored Arrow schema). pyarrow starts from a ready table, so
the plug-in's time includes its conversion and pyarrow's does not. duckdb
copies the same table to a file with row groups of the batch size.

Every side runs twice, on one thread and with its threads on:
- the plug-in follows the size of Arrow's CPU thread pool (colwriter_bench
  --threads): with one thread it converts, encodes and writes on the calling
  thread; with a thread per core it converts on the calling thread and
  encodes the columns of each batch at once on its own column threads (as
  many as the pool, at most two);
- pyarrow with pyarrow.set_cpu_count(1) and with one thread per core; its
  ParquetWriter has no parallel mode, so both encode on the calling thread;
- duckdb with SET threads=1 and with one thread per core.
All sides are pinned to the same cores (--cores, default every core this
process may use). A round runs every side once, in the reverse order of the
round before. The files of pyarrow must be byte for byte the plug-in's; the
duckdb files must hold the same table.

    bench_colwriter.py [--build-dir build] [--rows 1000000] [--batch 10000]
                       [--levels 5] [--rounds 5] [--cores 0-7]

Each side prints its best and median wall time and process CPU time (all of
its threads), and the ratios are those of the best times of the rounds: with
threads on, the plug-in against duckdb on as many threads (the writer that
uses threads) and against pyarrow's one thread; on one thread, against both
on one. The files of the plug-in and of duckdb hold the same table but are
not the same file: their sizes and row groups are printed, and every column
whose encodings or compression differ, or whose size differs by 5 % or more. The
load average before and after is printed: on a shared machine the figures
are noisy.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The writer's own schema; the file read back has milliseconds instead of
# seconds, since Parquet has no seconds unit.
SCHEMA = pa.schema([
    ("market", pa.utf8()), ("code", pa.utf8()), ("datetime", pa.timestamp("s")),
    ("preclose", pa.uint32()), ("open", pa.uint32()), ("high", pa.uint32()),
    ("low", pa.uint32()), ("close", pa.uint32()), ("amount", pa.uint64()),
    ("volume", pa.uint64()), ("bid", pa.list_(pa.uint32())), ("bidVol", pa.list_(pa.uint32())),
    ("ask", pa.list_(pa.uint32())), ("askVol", pa.list_(pa.uint32())),
])


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def run_colwriter(bench, folder, args, threads):
    out = subprocess.run(
        [str(bench), "--dir", str(folder), "--rows", str(args.rows), "--batch", str(args.batch),
         "--levels", str(args.levels), "--threads", str(threads)],
        check=True, capture_output=True, text=True, env={**os.environ, "TZ": "UTC"}).stdout
    fields = out.split()
    value = lambda key: fields[fields.index(key) + 1]
    assert int(value("threads")) == threads, out
    return (float(value("seconds")), float(value("cpu"))), pathlib.Path(value("file"))


def run_pyarrow(table, path, batch, threads):
    pa.set_cpu_count(threads)
    t0, c0 = time.perf_counter(), time.process_time()
    with pq.ParquetWriter(path, table.schema, compression="zstd", compression_level=3,
                          store_schema=False, write_page_index=True) as writer:
        for start in range(0, table.num_rows, batch):
            writer.write_table(table.slice(start, batch), row_group_size=1048576)
    return time.perf_counter() - t0, time.process_time() - c0


def run_duckdb(con, path, batch, threads):
    con.execute(f"SET threads={threads}")
    t0, c0 = time.perf_counter(), time.process_time()
    con.execute(f"COPY ticks TO '{path}' (FORMAT parquet, COMPRESSION zstd, "
                f"COMPRESSION_LEVEL 3, ROW_GROUP_SIZE {batch})")
    return time.perf_counter() - t0, time.process_time() - c0


def file_facts(path):
    """What tells two Parquet files of the same table apart: size, row
    groups, and per column its encodings and compression (over all row
    groups)."""
    meta = pq.ParquetFile(path).metadata
    columns = {}
    for g in range(meta.num_row_groups):
        group = meta.row_group(g)
        for c in range(group.num_columns):
            chunk = group.column(c)
            facts = columns.setdefault(chunk.path_in_schema, [set(), set(), 0])
            facts[0].update(chunk.encodings)
            facts[1].add(chunk.compression)
            facts[2] += chunk.total_compressed_size
    return {"size": path.stat().st_size, "row_groups": meta.num_row_groups,
            "rows": meta.num_rows, "columns": columns}


def print_differences(a, b, label):
    """The differences between the plug-in's file and a peer's (file_facts
    of each)."""
    print(f"  files, colwriter against {label}: {a['size'] / 1e6:.1f} MB against "
          f"{b['size'] / 1e6:.1f} MB, {a['row_groups']} against {b['row_groups']} row groups "
          f"of {a['rows']} rows")
    for name in a["columns"]:
        ca, cb = a["columns"][name], b["columns"].get(name, [set(), set(), 0])
        if (ca[0], ca[1]) == (cb[0], cb[1]) and abs(ca[2] - cb[2]) < 0.05 * max(ca[2], 1):
            continue
        print(f"    {name:18} {'/'.join(sorted(ca[0]))} {'/'.join(sorted(ca[1]))} "
              f"{ca[2] / 1e6:6.2f} MB | {'/'.join(sorted(cb[0]))} {'/'.join(sorted(cb[1]))} "
              f"{cb[2] / 1e6:6.2f} MB")


def load():
    return "load average " + ", ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--levels", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", type=parse_cores, default=None,
                        help="cores to pin every side to, e.g. 0-3 or 0,2,4")
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "colwriter_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target colwriter_bench)")
    cores = args.cores or os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)  # the C++ side inherits it
    many = len(cores)
    load_before = load()

    con = duckdb.connect()
    with tempfile.TemporaryDirectory(prefix="bench_colwriter_") as tmp:
        folder = pathlib.Path(tmp)
        # One run first for the table the peers write; it counts as no round.
        _, path = run_colwriter(bench, folder, args, 1)
        table = pq.read_table(path).cast(SCHEMA)
        row_groups = pq.ParquetFile(path).metadata.num_row_groups
        con.register("ticks", table)
        files = {}

        def ours(threads):
            times, out = run_colwriter(bench, folder / f"ours{threads}", args, threads)
            files[("ours", threads)] = out
            return times

        def theirs(threads):
            out = folder / f"pyarrow{threads}.parquet"
            files[("pyarrow", threads)] = out
            return run_pyarrow(table, out, args.batch, threads)

        def duck(threads):
            out = folder / f"duckdb{threads}.parquet"
            files[("duckdb", threads)] = out
            return run_duckdb(con, out, args.batch, threads)

        for threads in (1, many):
            (folder / f"ours{threads}").mkdir()
        sides = [(name, threads, run) for threads in (1, many)
                 for name, run in (("ours", ours), ("pyarrow", theirs), ("duckdb", duck))]
        times = {(name, threads): [] for name, threads, _ in sides}
        for r in range(args.rounds):
            for name, threads, run in (sides if r % 2 == 0 else sides[::-1]):
                times[(name, threads)].append(run(threads))
        pa.set_cpu_count(many)

        sizes = {key: f.stat().st_size for key, f in files.items()}
        facts = (file_facts(files[("ours", many)]), file_facts(files[("duckdb", many)]))
        for threads in (1, many):
            ours_file = files[("ours", threads)]
            assert pq.ParquetFile(ours_file).metadata.num_row_groups == row_groups
            assert files[("pyarrow", threads)].read_bytes() == ours_file.read_bytes(), \
                f"the plug-in's file on {threads} threads differs from pyarrow's"
            assert pq.read_table(files[("duckdb", threads)]).cast(SCHEMA).equals(table), \
                f"duckdb's file on {threads} threads differs"
    load_after = load()

    print(f"{args.rows} snapshots, {args.levels}-level ladders, batches of {args.batch} "
          f"({row_groups} row groups), ZSTD level 3, {args.rounds} paired rounds in alternating "
          f"order, every side pinned to the same {many} cores")
    print(f"  {'':32} {'wall min':>10} {'median':>8} {'cpu min':>10} {'median':>8} {'file':>9}")
    labels = {"ours": "colwriter plug-in", "pyarrow": "pyarrow ParquetWriter",
              "duckdb": "duckdb COPY"}
    for name, threads, _ in sides:
        runs = times[(name, threads)]
        wall, cpu = [r[0] for r in runs], [r[1] for r in runs]
        label = f"{labels[name]}, {threads} thread{'s' if threads > 1 else ''}"
        print(f"  {label:32} {min(wall):9.3f}s {statistics.median(wall):7.3f}s "
              f"{min(cpu):9.3f}s {statistics.median(cpu):7.3f}s "
              f"{sizes[(name, threads)] / 1e6:7.1f}MB")
    best = lambda key, i: min(r[i] for r in times[key])
    # With threads on, the peer that writes on threads is duckdb; pyarrow's
    # writer has no parallel mode, so its one thread stands beside it.
    for ours_threads, peer, peer_threads in ((many, "duckdb", many), (many, "pyarrow", 1),
                                             (1, "pyarrow", 1), (1, "duckdb", 1)):
        a, b = ("ours", ours_threads), (peer, peer_threads)
        print(f"  ratio colwriter on {ours_threads} / {peer} on {peer_threads}: "
              f"{best(a, 0) / best(b, 0):.2f}x wall, {best(a, 1) / best(b, 1):.2f}x cpu")
    print("  (columns whose encodings, compression or size differ by 5 % or more: "
          "colwriter | duckdb)")
    print_differences(*facts, f"duckdb on {many} threads")
    print(f"  before: {load_before}; after: {load_after}")


if __name__ == "__main__":
    main()
