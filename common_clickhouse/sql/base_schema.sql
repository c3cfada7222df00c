-- The base-information database that ledgerlink's base-information and block
-- drivers read, with the rows of the built-in stock types. Sets up a fresh
-- server in one command (running it again changes nothing):
--
--   clickhouse-client --multiquery < common_clickhouse/sql/base_schema.sql
--
-- The K-data database qvx_data is made by bulkferry's setConfig. Dates are
-- YYYYMMDD numbers and trading-session times HHMM numbers (Int32).

CREATE DATABASE IF NOT EXISTS qvx_base;

-- Stocks and their types.
CREATE TABLE IF NOT EXISTS qvx_base.stock (market String, code String, name String, type Int32, valid Int32, startDate Int32, endDate Int32) ENGINE = MergeTree() ORDER BY (market, code);
CREATE TABLE IF NOT EXISTS qvx_base.stocktypeinfo (type Int32, precision Int32, tickValue Float64, tick Float64, minTradeNumber Float64, maxTradeNumber Float64, description String) ENGINE = MergeTree() ORDER BY type;

-- Markets, their trading sessions and holidays.
CREATE TABLE IF NOT EXISTS qvx_base.market (market String, name String, description String, code String, lastDate Int32, openTime1 Int32, closeTime1 Int32, openTime2 Int32, closeTime2 Int32) ENGINE = MergeTree() ORDER BY market;
CREATE TABLE IF NOT EXISTS qvx_base.holiday (date Int32) ENGINE = MergeTree() ORDER BY date;

-- Weights, finance figures, history-finance reports and bond rates.
CREATE TABLE IF NOT EXISTS qvx_base.stkweight (market String, code String, date Int32, countAsGift Float64, countForSell Float64, priceForSell Float64, bonus Float64, countOfIncreasement Float64, totalCount Float64, freeCount Float64, suogu Float64) ENGINE = MergeTree() ORDER BY (market, code, date);
CREATE TABLE IF NOT EXISTS qvx_base.stkfinance (market String, code String, updated_date Int32, ipo_date Int32, province Float64, industry Float64, zongguben Float64, liutongguben Float64, guojiagu Float64, faqirenfarengu Float64, farengu Float64, bgu Float64, hgu Float64, zhigonggu Float64, zongzichan Float64, liudongzichan Float64, gudingzichan Float64, wuxingzichan Float64, gudongrenshu Float64, liudongfuzhai Float64, changqifuzhai Float64, zibengongjijin Float64, jingzichan Float64, zhuyingshouru Float64, zhuyinglirun Float64, yingshouzhangkuan Float64, yingyelirun Float64, touzishouyu Float64, jingyingxianjinliu Float64, zongxianjinliu Float64, cunhuo Float64, lirunzonghe Float64, shuihoulirun Float64, jinglirun Float64, weifenpeilirun Float64, meigujingzichan Float64, baoliu2 Float64) ENGINE = MergeTree() ORDER BY (market, code, updated_date);
CREATE TABLE IF NOT EXISTS qvx_base.zh_bond10 (date Int32, value Int64) ENGINE = MergeTree() ORDER BY date;
CREATE TABLE IF NOT EXISTS qvx_base.historyfinancefield (id Int32, name String) ENGINE = MergeTree() ORDER BY id;
CREATE TABLE IF NOT EXISTS qvx_base.historyfinance (market String, code String, file_date Int32, report_date Int32, values String) ENGINE = MergeTree() ORDER BY (market, code, report_date);

-- Blocks of stocks and their index stocks.
CREATE TABLE IF NOT EXISTS qvx_base.block (category String, name String, market_code String) ENGINE = MergeTree() ORDER BY (category, name);
CREATE TABLE IF NOT EXISTS qvx_base.blockindex (category String, name String, index_code String) ENGINE = MergeTree() ORDER BY (category, name);

-- The built-in stock types, which bulkferry's addStockType refuses as
-- reserved: 0..9, 11 and 999. Type 10 and types from 12 on are added with
-- addStockType. A type already stored keeps its row.
INSERT INTO qvx_base.stocktypeinfo SELECT type, precision, tickValue, tick, minTradeNumber, maxTradeNumber, description FROM (SELECT toInt32(0) AS type, toInt32(2) AS precision, toFloat64(0.01) AS tickValue, toFloat64(0.01) AS tick, toFloat64(1) AS minTradeNumber, toFloat64(1000000) AS maxTradeNumber, 'Block' AS description UNION ALL SELECT toInt32(1), toInt32(2), toFloat64(0.01), toFloat64(0.01), toFloat64(100), toFloat64(1000000), 'A share' UNION ALL SELECT toInt32(2), toInt32(2), toFloat64(0.01), toFloat64(0.01), toFloat64(1), toFloat64(1000000), 'Index' UNION ALL SELECT toInt32(3), toInt32(3), toFloat64(0.001), toFloat64(0.001), toFloat64(100), toFloat64(1000000), 'B share' UNION ALL SELECT toInt32(4), toInt32(3), toFloat64(0.001), toFloat64(0.001), toFloat64(100), toFloat64(1000000), 'Fund' UNION ALL SELECT toInt32(5), toInt32(3), toFloat64(0.001), toFloat64(0.001), toFloat64(100), toFloat64(1000000), 'ETF' UNION ALL SELECT toInt32(6), toInt32(3), toFloat64(0.001), toFloat64(0.001), toFloat64(10), toFloat64(1000000), 'Government bond' UNION ALL SELECT toInt32(7), toInt32(3), toFloat64(0.001), toFloat64(0.001), toFloat64(10), toFloat64(1000000), 'Other bond' UNION ALL SELECT toInt32(8), toInt32(2), toFloat64(0.01), toFloat64(0.01), toFloat64(100), toFloat64(1000000), 'Growth board share' UNION ALL SELECT toInt32(9), toInt32(2), toFloat64(0.01), toFloat64(0.01), toFloat64(200), toFloat64(100000), 'Science board share' UNION ALL SELECT toInt32(11), toInt32(2), toFloat64(0.01), toFloat64(0.01), toFloat64(100), toFloat64(1000000), 'Beijing exchange share' UNION ALL SELECT toInt32(999), toInt32(2), toFloat64(0.01), toFloat64(0.01), toFloat64(1), toFloat64(1000000), 'Temporary') WHERE type NOT IN (SELECT type FROM qvx_base.stocktypeinfo);
