"""The base-information database as the ledgerlink drivers read it, for the
Python tests and benchmarks that make a throw-away market in ClickHouse.

Each statement takes the database's name as {db}.
"""

# The stocks, their types, the markets and the holidays.
MARKET_TABLES = [
    "CREATE TABLE {db}.stock (market String, code String, name String, type Int32, "
    "valid Int32, startDate Int32, endDate Int32) ENGINE = MergeTree ORDER BY (market, code)",
    "CREATE TABLE {db}.stocktypeinfo (type Int32, precision Int32, tickValue Float64, "
    "tick Float64, minTradeNumber Float64, maxTradeNumber Float64, description String) "
    "ENGINE = MergeTree ORDER BY type",
    "CREATE TABLE {db}.market (market String, name String, description String, code String, "
    "lastDate Int32, openTime1 Int32, closeTime1 Int32, openTime2 Int32, closeTime2 Int32) "
    "ENGINE = MergeTree ORDER BY market",
    "CREATE TABLE {db}.holiday (date Int32) ENGINE = MergeTree ORDER BY date",
]

# The weights, bond rates and finance reports.
FIGURE_TABLES = [
    "CREATE TABLE {db}.stkweight (market String, code String, date Int32, "
    "countAsGift Float64, countForSell Float64, priceForSell Float64, bonus Float64, "
    "countOfIncreasement Float64, totalCount Float64, freeCount Float64, suogu Float64) "
    "ENGINE = MergeTree ORDER BY (market, code, date)",
    "CREATE TABLE {db}.zh_bond10 (date Int32, value Int64) ENGINE = MergeTree ORDER BY date",
    "CREATE TABLE {db}.historyfinance (market String, code String, file_date Int32, "
    "report_date Int32, values String) ENGINE = MergeTree ORDER BY (market, code, report_date)",
]
