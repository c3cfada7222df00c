"""Writes the same quote snapshots through the colwriter plug-in, through
pyarrow.parquet.ParquetWriter and through duckdb's COPY (ZSTD level 3), in
one run, and prints their times and ratios.

The C++ side (colwriter_bench) converts host snapshots and writes them in
batches; its file is then read back, and the same table, sliced into the same
batches, goes through pyarrow's writer with the plug-in's settings (ZSTD 3,
page index, no stored Arrow schema). pyarrow starts from a ready table, so
the plug-in's time includes its conversion and pyarrow's does not. duckdb
copies the same table to a file with row groups of the batch size. The
plug-in converts on the calling thread and encodes the columns of a batch at
once on threads of its own; pyarrow's writer has no parallel mode and works
on the calling thread; duckdb is run twice, on one thread and on all cores,
the multi-threaded peer. The pyarrow file must be byte for byte the
plug-in's; the duckdb files must hold the same table.

    bench_colwriter.py [--build-dir build] [--rows 1000000] [--batch 10000]
                       [--levels 5] [--repeat 3]

Runs interleave the sides; each prints its best and median wall time and
process CPU time, and the ratios are those of the best wall times (and of the
best CPU times). Goal: the plug-in at most 1.0x pyarrow.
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


def run_colwriter(bench, folder, args):
    out = subprocess.run(
        [str(bench), "--dir", str(folder), "--rows", str(args.rows),
         "--batch", str(args.batch), "--levels", str(args.levels)],
        check=True, capture_output=True, text=True, env={**os.environ, "TZ": "UTC"}).stdout
    fields = out.split()
    value = lambda key: fields[fields.index(key) + 1]
    return (float(value("seconds")), float(value("cpu"))), pathlib.Path(value("file"))


def run_pyarrow(table, path, batch):
    t0, c0 = time.perf_counter(), time.process_time()
    with pq.ParquetWriter(path, table.schema, compression="zstd", compression_level=3,
                          store_schema=False, write_page_index=True) as writer:
        for start in range(0, table.num_rows, batch):
            writer.write_table(table.slice(start, batch), row_group_size=1048576)
    return time.perf_counter() - t0, time.process_time() - c0


def run_duckdb(con, path, batch):
    t0, c0 = time.perf_counter(), time.process_time()
    con.execute(f"COPY ticks TO '{path}' (FORMAT parquet, COMPRESSION zstd, "
                f"COMPRESSION_LEVEL 3, ROW_GROUP_SIZE {batch})")
    return time.perf_counter() - t0, time.process_time() - c0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--levels", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "colwriter_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target colwriter_bench)")

    ours, theirs, duck, duck_all = [], [], [], []
    con = duckdb.connect()
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory(prefix="bench_colwriter_") as tmp:
        folder = pathlib.Path(tmp)
        table = None
        for _ in range(args.repeat):
            times, path = run_colwriter(bench, folder, args)
            ours.append(times)
            if table is None:
                table = pq.read_table(path).cast(SCHEMA)
                our_size = path.stat().st_size
                row_groups = pq.ParquetFile(path).metadata.num_row_groups
                con.register("ticks", table)
            theirs.append(run_pyarrow(table, folder / "pyarrow.parquet", args.batch))
            con.execute("SET threads=1")
            duck.append(run_duckdb(con, folder / "duckdb.parquet", args.batch))
            con.execute(f"SET threads={cores}")
            duck_all.append(run_duckdb(con, folder / "duckdb_all.parquet", args.batch))
        their_file = pq.ParquetFile(folder / "pyarrow.parquet")
        their_size = (folder / "pyarrow.parquet").stat().st_size
        duck_size = (folder / "duckdb.parquet").stat().st_size
        assert their_file.metadata.num_row_groups == row_groups
        assert (folder / "pyarrow.parquet").read_bytes() == path.read_bytes(), \
            "the two files differ"
        for name in ("duckdb.parquet", "duckdb_all.parquet"):
            assert pq.read_table(folder / name).cast(SCHEMA).equals(table), f"{name} differs"
        duck_all_size = (folder / "duckdb_all.parquet").stat().st_size

    print(f"{args.rows} snapshots, {args.levels}-level ladders, batches of {args.batch} "
          f"({row_groups} row groups), ZSTD level 3, {args.repeat} runs each, interleaved; "
          f"the plug-in on its threads, pyarrow on one, duckdb on one and on {cores}")
    print(f"  {'':24} {'wall min':>10} {'median':>8} {'cpu min':>10} {'median':>8} {'file':>9}")
    for name, runs, size in (("colwriter plug-in", ours, our_size),
                             ("pyarrow ParquetWriter", theirs, their_size),
                             ("duckdb COPY, 1 thread", duck, duck_size),
                             (f"duckdb COPY, {cores} threads", duck_all, duck_all_size)):
        wall, cpu = [r[0] for r in runs], [r[1] for r in runs]
        print(f"  {name:24} {min(wall):9.3f}s {statistics.median(wall):7.3f}s "
              f"{min(cpu):9.3f}s {statistics.median(cpu):7.3f}s {size / 1e6:7.1f}MB")
    best = lambda runs, i: min(r[i] for r in runs)
    print(f"  ratio colwriter / pyarrow: {best(ours, 0) / best(theirs, 0):.2f}x wall, "
          f"{best(ours, 1) / best(theirs, 1):.2f}x cpu (goal <= 1.0x)")
    print(f"  ratio colwriter / duckdb on {cores} threads: {best(ours, 0) / best(duck_all, 0):.2f}x "
          f"wall, {best(ours, 1) / best(duck_all, 1):.2f}x cpu")

if __name__ == "__main__":
    main()
