// StockManager: the host's one market model — stocks, markets, stock types,
// holidays and blocks. It is filled by loadData from the base-information,
// block and K-data drivers, or directly by tests. Const operations may run
// on many threads at once; loading and the fixture setters take the lock
// exclusively.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/Parameter.h"
#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/data/BlockInfoDriver.h"
#include "quanvex/data/KDataDriver.h"
#include "quanvex/plugin/PluginManager.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvx {

class QVX_API StockManager {
public:
    static StockManager& instance();

    // The host's start-up. Keeps the three driver settings, makes the
    // process-wide thread pool (one worker per hardware thread) when there is
    // none, gets each driver from the data-driver plug-in that its "type"
    // names (lib<type>.so, e.g. "ledgerlink"), initialises it with its
    // settings and loads the market (loadData). The base-information
    // settings are kept before the plug-in makes its drivers, so that what
    // reads them (the factor store) connects where they say. Block settings
    // without "type" mean no block driver. A load is under way from the
    // moment init starts (waitDataReady waits for it), also while it gets
    // and connects its drivers. Throws qvx::exception when a plug-in or a
    // driver is missing or a driver fails to initialise (a driver's own
    // exception passes on), and when the load fails (see loadData); the
    // manager then keeps the market, the settings and the data-ready state
    // it had, and the wait for the data, when no market is held, raises with
    // the failure.
    void init(const Parameter& baseInfoParam, const Parameter& blockParam,
              const Parameter& kdataParam);
    // The same start-up, which the caller may give up while it runs
    // (stand-in's choice; the Python module's init does so on Ctrl-C): init
    // looks at `stop` before each of its steps (each driver, each read of
    // the base information, putting the market in place) and ends with a
    // qvx::exception once it is set. stopInit(stop) gives it up at once.
    void init(const Parameter& baseInfoParam, const Parameter& blockParam,
              const Parameter& kdataParam, const std::shared_ptr<std::atomic<bool>>& stop);
    // Gives up the init that runs with `stop`: sets the flag and, unless
    // that init has already put its market in place, puts back at once the
    // settings and the data-ready state it found (with no market held, the
    // wait for the data then raises, saying that init was stopped), and the
    // next load starts without waiting for it. The init itself ends at its
    // next step, once a driver's read under way has ended (within that
    // driver's time-outs), and keeps nothing it read. True when the init was
    // given up before it put its market in place; false when it had, or no
    // init runs with that flag (it then ends as it would have).
    bool stopInit(const std::shared_ptr<std::atomic<bool>>& stop);

    // The settings init was given (or set directly). The base-information
    // ones ("host", "port", "usr", "pwd", "db", as text) are the ClickHouse
    // settings the factor store reads.
    Parameter getBaseInfoDriverParameter() const;
    void setBaseInfoDriverParameter(const Parameter& p);
    Parameter getBlockDriverParameter() const;
    Parameter getKDataDriverParameter() const;

    // The process's plug-in manager (never destroyed: drivers and stocks
    // keep code in the plug-in libraries for as long as they live).
    static PluginManager& getPluginManager();

    Stock getStock(const std::string& market_code) const;
    Stock operator[](const std::string& market_code) const { return getStock(market_code); }
    // All stocks ordered by market code, or those the filter keeps.
    StockList getStockList(const std::function<bool(const Stock&)>& filter = nullptr) const;
    size_t size() const;

    // Exact match; unknown gives Null<MarketInfo>().
    MarketInfo getMarketInfo(const std::string& market) const;
    std::vector<std::string> getAllMarket() const;
    // The market's index stock, or null.
    Stock getMarketStock(const std::string& market) const;
    StockTypeInfo getStockTypeInfo(uint32_t type) const;
    // The index stock's dates within the query; empty for an unknown market.
    DatetimeList getTradingCalendar(const KQuery& query, const std::string& market = "SH") const;
    bool isHoliday(const Datetime& d) const;
    // Ten-year bond rates by ascending date (ZHBOND10 reads them); loaded
    // from the base-information driver, or set by tests.
    std::vector<ZhBond10> getZhBond10List() const;
    void setZhBond10List(std::vector<ZhBond10> rates);
    std::unordered_set<Datetime> getHolidays() const;

    // Blocks come from the block driver when one was loaded, else from the
    // blocks added directly. An unknown block has an empty category.
    Block getBlock(const std::string& category, const std::string& name) const;
    BlockList getBlockList(const std::string& category) const;
    BlockList getBlockList() const;
    std::vector<std::string> getCategoryList() const;

    // The data-ready state (stand-in's choice): the data are ready once a
    // load succeeded (or a test marked them so); a load is under way from
    // the start of init or loadData (or setDataReady(false)) until it ends;
    // neither holds before any load, after reset() and after a failed load
    // that had no market before it (a failed load that replaced a market
    // keeps that market ready).
    //
    // waitDataReady returns when the data are ready and waits, without a
    // time-out, while a load is under way; with no load under way and no data
    // it throws qvx::exception at once: before any load, telling to call
    // StockManager.init; after a failed one, with why it failed. The form
    // with `poll` calls it about every 100 ms while it waits, without any
    // lock held, so that a caller can end the wait by throwing from it (the
    // Python modules raise KeyboardInterrupt there on Ctrl-C).
    void waitDataReady() const;
    void waitDataReady(const std::function<void()>& poll) const;
    bool dataReady() const;
    // true: the data are ready; false: a load is under way (for tests that
    // show a call waiting).
    void setDataReady(bool ready);

    // Loads markets, stock types, stocks, their weights, holidays and bond
    // rates from the base driver, keeps the block driver for block look-ups,
    // and attaches the K-data driver to every stock and the base driver too,
    // from which a stock reads its finance reports on first need. Marks the
    // data ready. Stocks whose market the base driver does not hold (none of
    // that name, or one that differs only in case, as "sh" beside "SH") are
    // loaded and named, with their count, in one warning per load. Markets
    // that load empty (no stock, no market stock, or a market stock without
    // day bars: an empty trading calendar) are named in one warning too.
    //
    // The load succeeds or fails as a whole (stand-in's choice): everything
    // is read into new structures, which replace the market held only when
    // every read ran through. The base driver's reads log their failures and
    // answer with what they had, so the manager asks the driver's
    // readStatus() around each read and stops at the first that failed (a
    // database, password or port that does not serve, a missing or mistyped
    // table): loadData then throws qvx::exception with the failure's text,
    // and so it does on an exception of a driver. The market, the block
    // driver and the data-ready state held before then stay as they were.
    // Loads run one at a time.
    void loadData(const BaseInfoDriverPtr& base, const BlockInfoDriverPtr& block,
                  const KDataDriverPtr& kdata);

    // The fixture API.
    void reset();
    void addStock(const Stock& stock);
    void addMarketInfo(const MarketInfo& info);
    void addStockTypeInfo(const StockTypeInfo& info);
    void addHoliday(const Datetime& d);
    void addBlock(const Block& block);

private:
    StockManager() = default;

    mutable std::shared_mutex m_mutex;
    Parameter m_baseInfoParam;
    Parameter m_blockParam;
    Parameter m_kdataParam;
    std::map<std::string, Stock> m_stocks;
    std::map<std::string, MarketInfo> m_markets;
    std::unordered_map<uint32_t, StockTypeInfo> m_stockTypes;
    std::unordered_set<Datetime> m_holidays;
    std::vector<ZhBond10> m_zhBond10;
    std::map<std::string, std::map<std::string, Block>> m_blocks;
    BlockInfoDriverPtr m_blockDriver;

    enum class DataState { None, Loading, Ready };
    void setDataState(DataState state, std::string failure = {});

    // The turn of one load (init or loadData): loads take turns one at a
    // time; stopInit ends the turn of an init it gives up.
    struct LoadTurn;
    std::shared_ptr<LoadTurn> takeLoadTurn(const std::shared_ptr<std::atomic<bool>>& stop);
    // Ends the turn: the data-ready state after a success, or after a
    // failure (with the settings put back for an init), unless it was given
    // up.
    void endLoadTurn(LoadTurn& turn, const std::string* failure);
    void loadWithTurn(LoadTurn& turn, const BaseInfoDriverPtr& base,
                      const BlockInfoDriverPtr& block, const KDataDriverPtr& kdata);

    mutable std::mutex m_turnMutex;
    std::condition_variable m_turnCond;
    std::shared_ptr<LoadTurn> m_turn;  // the running load's, or null
    mutable std::mutex m_readyMutex;
    mutable std::condition_variable m_readyCond;
    DataState m_dataState = DataState::None;
    std::string m_loadFailure;  // why the last load failed, while no data are ready
};

}  // namespace qvx
