"""The base-information database as the ledgerlink drivers read it, for the
Python tests and benchmarks that make a throw-away market in ClickHouse: the
statements of common_clickhouse/sql/base_schema.sql, the one schema that the
demo, the C++ tests and a fresh server use too.

Each statement takes the database's name as {db}.
"""

import pathlib
import re

SCHEMA_FILE = pathlib.Path(__file__).resolve().parents[1] / "sql" / "base_schema.sql"


def _statements():
    text = "\n".join(line for line in SCHEMA_FILE.read_text(encoding="utf-8").splitlines()
                     if not line.lstrip().startswith("--"))
    pieces = [p.strip() for p in text.split(";")]
    return [re.sub(r"\bqvx_base\b", "{db}", p) for p in pieces if p]


STATEMENTS = _statements()
# Table name -> its CREATE TABLE statement.
TABLES = {re.match(r"CREATE TABLE IF NOT EXISTS \{db\}\.(\w+)", s).group(1): s
          for s in STATEMENTS if s.startswith("CREATE TABLE")}
# The rows of the built-in stock types (0..9, 11 and 999).
BUILTIN_STOCK_TYPES = [s for s in STATEMENTS if s.startswith("INSERT")]

# The stocks, their types, the markets and the holidays.
MARKET_TABLES = [TABLES[t] for t in ("stock", "stocktypeinfo", "market", "holiday")]

# The weights, bond rates and finance reports.
FIGURE_TABLES = [TABLES[t] for t in ("stkweight", "zh_bond10", "historyfinance")]
