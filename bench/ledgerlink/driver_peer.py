"""The python peer of the ClickHouse benchmarks: clickhouse-driver with numpy,
reading and inserting columnar, driven line by line over stdin by the C++
benchmark so that its runs alternate with the others in one process each.

Commands (one per line, blank-separated; the SQL is the rest of the line):
  read DB SQL            runs SQL, columns into numpy arrays
                         -> "<seconds> <rows> <peak kB>"
  load DB SQL            fetches the rows to insert later (not timed)
                         -> "<rows>"
  insert DB TABLE COLS   inserts the loaded rows columnar into TABLE, COLS
                         being the comma-separated column names
                         -> "<seconds> <peak kB>"
  frame DB SQL           runs SQL into a pandas frame (query_dataframe)
                         -> "<seconds> <rows> <peak kB> <kB before>"
  quit
The peak is the process's resident high-water mark over the command, reset
before it (so it includes the interpreter and the data the process holds);
"frame" also gives the resident size before the call, so that what the call
added can be told apart.
A first line "ready <version>" tells that the driver could be imported; when
it cannot, the process prints "missing <reason>" and ends.
"""
import gc
import os
import sys
import time


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    try:
        import numpy as np  # noqa: F401  (use_numpy needs it)
        import clickhouse_driver
        from clickhouse_driver import Client
    except ImportError as e:
        print("missing", e, flush=True)
        return
    host = os.environ["QVX_CH_HOST"]
    port = int(os.environ["QVX_CH_PORT"])
    clients = {}

    def client(db):
        if db not in clients:
            clients[db] = Client(host=host, port=port, database=db,
                                 settings={"use_numpy": True})
        return clients[db]

    loaded = None
    print("ready", clickhouse_driver.__version__, flush=True)
    for line in sys.stdin:
        parts = line.rstrip("\n").split(" ", 2)
        cmd = parts[0]
        if cmd == "quit":
            break
        if cmd == "read":
            db, sql = parts[1], parts[2]
            c = client(db)
            reset_peak()
            t = time.perf_counter()
            cols = c.execute(sql, columnar=True)
            seconds = time.perf_counter() - t
            rows = len(cols[0]) if cols else 0
            peak = peak_kb()
            del cols
            print(f"{seconds:.6f} {rows} {peak}", flush=True)
        elif cmd == "frame":
            import pandas  # noqa: F401  (query_dataframe's; imported before the clock starts)
            db, sql = parts[1], parts[2]
            c = client(db)
            gc.collect()
            before = resident_kb()
            reset_peak()
            t = time.perf_counter()
            frame = c.query_dataframe(sql)
            seconds = time.perf_counter() - t
            peak = peak_kb()
            rows = len(frame)
            del frame
            print(f"{seconds:.6f} {rows} {peak} {before}", flush=True)
        elif cmd == "load":
            db, sql = parts[1], parts[2]
            loaded = client(db).execute(sql, columnar=True)
            print(len(loaded[0]) if loaded else 0, flush=True)
        elif cmd == "insert":
            db, rest = parts[1], parts[2]
            table, names = rest.split(" ", 1)
            c = client(db)
            reset_peak()
            t = time.perf_counter()
            c.execute(f"INSERT INTO {table} ({names}) VALUES", loaded, columnar=True)
            seconds = time.perf_counter() - t
            print(f"{seconds:.6f} {peak_kb()}", flush=True)
        else:
            print("error unknown command", cmd, flush=True)


if __name__ == "__main__":
    main()
