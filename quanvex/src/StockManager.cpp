/*
 * Holds the markets, stocks, holidays, bond rates and blocks that the rest of the program asks
 * for, and loads them through drivers that plug-ins supply. A load first takes the turn, so one
 * holds it at a time, reads into local containers, swaps them in together and then settles the
 * state that waitDataReady waits on. Readers go on with the old market until the swap. m_turnMutex
 * guards the turn, m_mutex the data and settings, and m_readyMutex the state; where two are held
 * at once, m_turnMutex is taken first.
 */
#include "quanvex/StockManager.h"

#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace qvx {

namespace {

// The data-driver plug-in that the settings' "type" names.
DataDriverPluginInterface& driverPlugin(const Parameter& settings, const char* which) {
    QVX_CHECK(settings.have("type"),
              "The {} settings have no \"type\" (the data-driver plug-in, e.g. ledgerlink)!",
              which);
    const std::string type = settings.get<std::string>("type");
    // The plug-in manager keeps ownership of the object, so the reference returned here is good
    // until that plug-in is unloaded.
    PluginBase* plugin = StockManager::getPluginManager().getPlugin(type);
    QVX_CHECK(plugin, "Can not load the data-driver plug-in {} for the {} driver from {}!", type,
              which, StockManager::getPluginManager().dir());
    // The library may hold a plug-in of another kind; the cast then gives null and the next check
    // names it.
    auto* drivers = dynamic_cast<DataDriverPluginInterface*>(plugin);
    QVX_CHECK(drivers, "The plug-in {} is not a data-driver plug-in!", type);
    return *drivers;
}

// Hands the driver on once it exists and its init has succeeded, so callers hold no half-made one.
template <typename DriverPtr>
DriverPtr initialised(DriverPtr driver, const Parameter& settings, const char* which) {
    QVX_CHECK(driver, "The plug-in {} gave no {} driver!", settings.get<std::string>("type"),
              which);
    QVX_CHECK(driver->init(settings), "Failed to initialise the {} driver {}!", which,
              driver->name());
    return driver;
}

}  // namespace

StockManager& StockManager::instance() {
    static StockManager manager;
    return manager;
}

// One load's claim on the manager. m_turn points to the claim in force; a load that no longer
// finds its own there has been given up and must leave the settings and the state alone.
struct StockManager::LoadTurn {
    std::shared_ptr<std::atomic<bool>> stop;  // null: loadData, which is not given up
    bool wasReady = false;                    // the data were ready when the load began
    bool isInit = false;                      // before holds the settings init replaced
    // In the order base information, blocks, K-data; stopInit and endLoadTurn put them back by
    // these positions.
    Parameter before[3];
    bool committed = false;  // the new market is in place: no longer given up
};

namespace {

// waitDataReady compares the stored failure with this text to tell a stop from an error, so every
// stop must report exactly this constant.
const char* const kInitStopped = "StockManager.init was stopped before it loaded the market";

// A null flag means that the load cannot be stopped, and the check passes.
void checkNotStopped(const std::shared_ptr<std::atomic<bool>>& stop) {
    if (stop && stop->load()) QVX_THROW("{}", kInitStopped);
}

}  // namespace

void StockManager::init(const Parameter& baseInfoParam, const Parameter& blockParam,
                        const Parameter& kdataParam) {
    init(baseInfoParam, blockParam, kdataParam, nullptr);
}

// Takes the turn, puts the new settings in place, makes the drivers and loads. The stop flag is
// looked at between the slow steps, as a driver call under way is not interrupted. Any exception
// settles the turn first and then goes on to the caller.
void StockManager::init(const Parameter& baseInfoParam, const Parameter& blockParam,
                        const Parameter& kdataParam,
                        const std::shared_ptr<std::atomic<bool>>& stop) {
    const std::shared_ptr<LoadTurn> turn = takeLoadTurn(stop);
    {
        // Both mutexes are held, so stopInit sees the settings saved for the way back and isInit
        // change together.
        std::lock_guard<std::mutex> turns(m_turnMutex);
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        turn->before[0] = std::exchange(m_baseInfoParam, baseInfoParam);
        turn->before[1] = std::exchange(m_blockParam, blockParam);
        turn->before[2] = std::exchange(m_kdataParam, kdataParam);
        turn->isInit = true;
    }
    try {
        if (!global_steal_thread_pool) init_global_steal_thread_pool();
        checkNotStopped(stop);
        BaseInfoDriverPtr base =
            initialised(driverPlugin(baseInfoParam, "base-information").getBaseInfoDriver(),
                        baseInfoParam, "base-information");
        checkNotStopped(stop);
        BlockInfoDriverPtr block;
        // Blocks are optional: settings without a type leave the driver null, and block queries
        // then answer from the blocks added by hand.
        if (blockParam.have("type")) {
            block = initialised(driverPlugin(blockParam, "block").getBlockInfoDriver(), blockParam,
                                "block");
            checkNotStopped(stop);
        }
        KDataDriverPtr kdata =
            initialised(driverPlugin(kdataParam, "K-data").getKDataDriver(), kdataParam, "K-data");
        loadWithTurn(*turn, base, block, kdata);
    } catch (const std::exception& e) {
        const std::string failure = e.what();
        endLoadTurn(*turn, &failure);
        throw;
    } catch (...) {
        const std::string failure = "Unknown error!";
        endLoadTurn(*turn, &failure);
        throw;
    }
    endLoadTurn(*turn, nullptr);
}

// Gives up the load that was started with this flag. True means that it was given up here and the
// former state is back; the loading thread may still sit in a driver call and finds out when that
// returns.
bool StockManager::stopInit(const std::shared_ptr<std::atomic<bool>>& stop) {
    if (!stop) return false;
    // Set before anything is tested, so a load that still waits for its turn also stops, although
    // this call answers false for it.
    stop->store(true);
    std::lock_guard<std::mutex> turns(m_turnMutex);
    // Nothing to undo when no load runs, when the turn belongs to another load, or when the new
    // market is already in place.
    if (!m_turn || m_turn->stop != stop || m_turn->committed) return false;
    if (m_turn->isInit) {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_baseInfoParam = m_turn->before[0];
        m_blockParam = m_turn->before[1];
        m_kdataParam = m_turn->before[2];
    }
    setDataState(m_turn->wasReady ? DataState::Ready : DataState::None, kInitStopped);
    // Freeing the turn here lets the next load start without waiting for the stopped one to come
    // out of its driver.
    m_turn.reset();
    m_turnCond.notify_all();
    return true;
}

// Waits until no load holds the turn, then claims it and marks the data as loading. Throws if the
// flag is set before that.
std::shared_ptr<StockManager::LoadTurn> StockManager::takeLoadTurn(
    const std::shared_ptr<std::atomic<bool>>& stop) {
    auto turn = std::make_shared<LoadTurn>();
    turn->stop = stop;
    std::unique_lock<std::mutex> turns(m_turnMutex);
    while (m_turn) {
        checkNotStopped(stop);
        // The wait has a time limit because stopInit sends no signal when the turn is not this
        // load's own; the flag is then noticed within about 100 ms.
        m_turnCond.wait_for(turns, std::chrono::milliseconds(100));
    }
    checkNotStopped(stop);
    // Must be read before the state changes to loading, after which dataReady answers false.
    turn->wasReady = dataReady();
    m_turn = turn;
    setDataState(DataState::Loading);
    return turn;
}

// Settles the state of a load that has ended; a null failure means success. The caller keeps its
// own pointer to the turn, so the reference outlives the reset below.
void StockManager::endLoadTurn(LoadTurn& turn, const std::string* failure) {
    std::lock_guard<std::mutex> turns(m_turnMutex);
    if (m_turn.get() != &turn) return;  // given up: what came after it stands
    if (failure) {
        if (turn.isInit) {
            std::unique_lock<std::shared_mutex> lock(m_mutex);
            m_baseInfoParam = std::move(turn.before[0]);
            m_blockParam = std::move(turn.before[1]);
            m_kdataParam = std::move(turn.before[2]);
        }
        // After a failed reload the old market is still held, so the state returns to ready and
        // waiting callers carry on with it. Only when there was none before do they get the
        // failure text.
        setDataState(turn.wasReady ? DataState::Ready : DataState::None, *failure);
    } else {
        setDataState(DataState::Ready);
    }
    m_turn.reset();
    m_turnCond.notify_all();
}

PluginManager& StockManager::getPluginManager() {
    // Allocated and not deleted, so its destructor does not run at exit and plug-in objects stay
    // usable while other static objects are torn down.
    static PluginManager* manager = new PluginManager();
    return *manager;
}

Parameter StockManager::getBlockDriverParameter() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_blockParam;
}

Parameter StockManager::getKDataDriverParameter() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_kdataParam;
}

Parameter StockManager::getBaseInfoDriverParameter() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_baseInfoParam;
}

// Changes the stored settings only; it neither starts a load nor touches the drivers in use.
void StockManager::setBaseInfoDriverParameter(const Parameter& p) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_baseInfoParam = p;
}

// An unknown code gives a null stock and no exception.
Stock StockManager::getStock(const std::string& market_code) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_stocks.find(market_code);
    return it == m_stocks.end() ? Stock() : it->second;
}

// Lists the stocks in the order of their market codes. The filter runs with the mutex held, so it
// must not call methods of this manager that lock it again. An empty filter takes all.
StockList StockManager::getStockList(const std::function<bool(const Stock&)>& filter) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    StockList out;
    out.reserve(m_stocks.size());
    for (const auto& kv : m_stocks) {
        if (!filter || filter(kv.second)) out.push_back(kv.second);
    }
    return out;
}

size_t StockManager::size() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_stocks.size();
}

MarketInfo StockManager::getMarketInfo(const std::string& market) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_markets.find(market);
    return it == m_markets.end() ? Null<MarketInfo>() : it->second;
}

std::vector<std::string> StockManager::getAllMarket() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& kv : m_markets) out.push_back(kv.first);
    return out;
}

// The lock is taken twice, one after the other and not nested. An unknown market comes back with
// an empty name, which is the sign tested for here.
Stock StockManager::getMarketStock(const std::string& market) const {
    MarketInfo info = getMarketInfo(market);
    if (info.market().empty()) return Stock();
    return getStock(info.market() + info.code());
}

StockTypeInfo StockManager::getStockTypeInfo(uint32_t type) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_stockTypes.find(type);
    return it == m_stockTypes.end() ? StockTypeInfo() : it->second;
}

// A market's calendar is the dates of its market stock's bars, so a market without that stock has
// an empty one.
DatetimeList StockManager::getTradingCalendar(const KQuery& query,
                                              const std::string& market) const {
    Stock index = getMarketStock(market);
    return index.isNull() ? DatetimeList() : index.getDatetimeList(query);
}

bool StockManager::isHoliday(const Datetime& d) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // The time of day is cut off, so 15:00 on a holiday finds the entry stored for the start of
    // that day.
    return m_holidays.count(d.startOfDay()) > 0;
}

std::vector<ZhBond10> StockManager::getZhBond10List() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_zhBond10;
}

void StockManager::setZhBond10List(std::vector<ZhBond10> rates) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_zhBond10 = std::move(rates);
}

std::unordered_set<Datetime> StockManager::getHolidays() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_holidays;
}

// A block driver, once set, answers alone, and blocks added by hand are not looked at. It is
// called with the lock released, because resolving its stocks comes back to this manager and takes
// the same mutex.
Block StockManager::getBlock(const std::string& category, const std::string& name) const {
    BlockInfoDriverPtr driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        driver = m_blockDriver;
        if (!driver) {
            auto c = m_blocks.find(category);
            if (c == m_blocks.end()) return Block();
            auto b = c->second.find(name);
            return b == c->second.end() ? Block() : b->second;
        }
    }
    return driver->getBlock(category, name);
}

// Chooses its source as getBlock does; a category not held gives an empty list.
BlockList StockManager::getBlockList(const std::string& category) const {
    BlockInfoDriverPtr driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        driver = m_blockDriver;
        if (!driver) {
            BlockList out;
            auto c = m_blocks.find(category);
            if (c != m_blocks.end())
                for (const auto& kv : c->second) out.push_back(kv.second);
            return out;
        }
    }
    return driver->getBlockList(category);
}

BlockList StockManager::getBlockList() const {
    BlockInfoDriverPtr driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        driver = m_blockDriver;
        if (!driver) {
            BlockList out;
            for (const auto& c : m_blocks)
                for (const auto& kv : c.second) out.push_back(kv.second);
            return out;
        }
    }
    return driver->getBlockList();
}

std::vector<std::string> StockManager::getCategoryList() const {
    BlockInfoDriverPtr driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        driver = m_blockDriver;
        if (!driver) {
            std::vector<std::string> out;
            for (const auto& c : m_blocks) out.push_back(c.first);
            return out;
        }
    }
    return driver->getCategoryList();
}

void StockManager::waitDataReady() const { waitDataReady(nullptr); }

// Waits while a load is under way, then returns if data are held and throws otherwise. With a poll
// function the wait is cut into steps of 100 ms, and poll may end it by throwing.
void StockManager::waitDataReady(const std::function<void()>& poll) const {
    std::unique_lock<std::mutex> lock(m_readyMutex);
    while (m_dataState == DataState::Loading) {
        if (!poll) {
            m_readyCond.wait(lock, [this] { return m_dataState != DataState::Loading; });
            break;
        }
        if (m_readyCond.wait_for(lock, std::chrono::milliseconds(100),
                                 [this] { return m_dataState != DataState::Loading; })) {
            break;
        }
        // Poll runs without the mutex, so it may take its time or ask dataReady without blocking
        // the thread that ends the load. The loop tests the state again afterwards, as it may have
        // changed meanwhile.
        lock.unlock();
        poll();
        lock.lock();
    }
    if (m_dataState == DataState::Ready) return;
    // No failure text means that nothing was loaded so far or that reset was called.
    if (m_loadFailure.empty()) {
        QVX_THROW(
            "No market data are loaded and no load is under way: call StockManager.init "
            "first!");
    }
    if (m_loadFailure == kInitStopped) {
        QVX_THROW("No market data are loaded: {}; call StockManager.init again!", kInitStopped);
    }
    // The failure's own final stop gives way to the sentence's.
    std::string failure = m_loadFailure;
    while (!failure.empty() && (failure.back() == '.' || failure.back() == '!')) failure.pop_back();
    QVX_THROW(
        "No market data are loaded, the last load failed: {}; mend that and call "
        "StockManager.init again!",
        failure);
}

bool StockManager::dataReady() const {
    std::lock_guard<std::mutex> lock(m_readyMutex);
    return m_dataState == DataState::Ready;
}

// False means loading and not empty: callers of waitDataReady then wait for a later true and do
// not get an exception.
void StockManager::setDataReady(bool ready) {
    setDataState(ready ? DataState::Ready : DataState::Loading);
}

// The text is replaced along with the state, so an old failure does not outlive the next load.
// Waiting threads are woken after the mutex is released.
void StockManager::setDataState(DataState state, std::string failure) {
    {
        std::lock_guard<std::mutex> lock(m_readyMutex);
        m_dataState = state;
        m_loadFailure = std::move(failure);
    }
    m_readyCond.notify_all();
}

// Loads through drivers that the caller has made. Unlike init it has no stop flag and replaces no
// settings, so a failure has none to put back.
void StockManager::loadData(const BaseInfoDriverPtr& base, const BlockInfoDriverPtr& block,
                            const KDataDriverPtr& kdata) {
    const std::shared_ptr<LoadTurn> turn = takeLoadTurn(nullptr);
    try {
        loadWithTurn(*turn, base, block, kdata);
    } catch (const std::exception& e) {
        const std::string failure = e.what();
        endLoadTurn(*turn, &failure);
        throw;
    } catch (...) {
        const std::string failure = "Unknown error!";
        endLoadTurn(*turn, &failure);
        throw;
    }
    endLoadTurn(*turn, nullptr);
}

namespace {

// Stocks whose market the base information does not hold, named with their
// count in one warning: a market key differs from a held one only in case
// (bars are stored and read under the stock's own key), or none has it.
void warnStocksOfUnknownMarkets(const std::map<std::string, Stock>& stocks,
                                const std::map<std::string, MarketInfo>& markets) {
    auto lower = [](std::string text) {
        // std::tolower is undefined for negative values, which a plain char outside ASCII can
        // have, hence the cast.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::map<std::string, std::string> byLowerCase;
    // Where two markets differ only in case, the first one is kept as the name to suggest.
    for (const auto& kv : markets) byLowerCase.emplace(lower(kv.first), kv.first);
    constexpr size_t kNamedAtMost = 20;
    size_t count = 0;
    std::string named;
    for (const auto& [key, stock] : stocks) {
        if (markets.count(stock.market())) continue;
        // Counting goes on after the names stop: 23 such stocks give 20 names and "and 3 more".
        if (++count > kNamedAtMost) continue;
        auto held = byLowerCase.find(lower(stock.market()));
        named += fmt::format("{}{} (", named.empty() ? "" : ", ", key);
        if (held == byLowerCase.end()) {
            named += fmt::format("no market {})", stock.market());
        } else {
            named += fmt::format("market {}, but the market held is {}: keys differ in case)",
                                 stock.market(), held->second);
        }
    }
    if (count == 0) return;
    if (count > kNamedAtMost) named += fmt::format(" and {} more", count - kNamedAtMost);
    QVX_WARN(
        "{} stock{} of the base information {} under a market it does not hold: {}. Their "
        "market, index and trading calendar are not known; bars are read under the stock's "
        "own market key, so correct the stock's market (or add its market) and load again.",
        count, count == 1 ? "" : "s", count == 1 ? "is" : "are", named);
}

// The markets of the base information that load empty, named in one
// warning: those without a stock, and those whose market stock (the index
// that gives the trading calendar) is missing or, with a K-data driver, has
// no day bar; their calendars, and so the market and indicators views, are
// empty.
void warnEmptyMarkets(const std::map<std::string, MarketInfo>& markets,
                      const std::map<std::string, Stock>& stocks, bool withKData) {
    std::set<std::string> withStocks;
    for (const auto& kv : stocks) withStocks.insert(kv.second.market());
    std::string named;
    size_t count = 0;
    for (const auto& [market, info] : markets) {
        std::string why;
        const std::string index = market + info.code();
        auto it = stocks.find(index);
        // The reasons are tested from the widest to the narrowest and the first that holds is
        // named. The count of day bars comes last because it may go to the driver, and it needs a
        // market stock to ask.
        if (!withStocks.count(market)) {
            why = "no stock";
        } else if (it == stocks.end()) {
            why = fmt::format("no stock {}, its market stock", index);
        } else if (withKData && it->second.getCount(KQuery::DAY) == 0) {
            why = fmt::format("no day bar of its market stock {}", index);
        } else {
            continue;
        }
        ++count;
        named += fmt::format("{}{} ({})", named.empty() ? "" : ", ", market, why);
    }
    if (count == 0) return;
    QVX_WARN(
        "{} market{} of the base information load{} empty: {}. The trading calendar comes from "
        "the market stock's day bars, so the market and indicators views of {} give no rows; "
        "add the stocks and import their bars (bulkferry), then load again.",
        count, count == 1 ? "" : "s", count == 1 ? "s" : "", named,
        count == 1 ? "that market" : "those markets");
}

}  // namespace

// The caller must hold the turn and settle it afterwards. m_mutex is taken just for the swap, not
// during the reads.
void StockManager::loadWithTurn(LoadTurn& turn, const BaseInfoDriverPtr& base,
                                const BlockInfoDriverPtr& block, const KDataDriverPtr& kdata) {
    // The new market, filled aside; it replaces the one held only when every
    // read ran through.
    std::map<std::string, MarketInfo> markets;
    std::unordered_map<uint32_t, StockTypeInfo> types;
    std::map<std::string, Stock> stocks;
    std::unordered_set<Datetime> holidays;
    std::vector<ZhBond10> bonds;
    BlockInfoDriverPtr blockDriver = block;
    bool swapped = false;
    // Exchanges the new market with the one held under one lock, so no reader sees parts of both.
    // The old one then sits in the locals, and calling this again brings it back; otherwise it is
    // freed when the function ends.
    auto swapIn = [&] {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        std::swap(m_markets, markets);
        std::swap(m_stockTypes, types);
        std::swap(m_stocks, stocks);
        std::swap(m_holidays, holidays);
        std::swap(m_zhBond10, bonds);
        std::swap(m_blockDriver, blockDriver);
        swapped = !swapped;
    };
    try {
        // Without a base driver nothing is read, and an empty market replaces the one held.
        if (base) {
            // Each read is checked as it ends: the first that failed ends
            // the load, rather than every later read waiting out a server
            // that does not serve.
            auto read = [&](auto&& work) {
                checkNotStopped(turn.stop);
                // The driver counts its failed reads, and the difference shows whether this one
                // failed: 2 before and 3 after means one failed read, and the load ends here.
                const BaseInfoDriver::ReadStatus before = base->readStatus();
                work();
                const BaseInfoDriver::ReadStatus after = base->readStatus();
                if (after.failures == before.failures) return;
                QVX_THROW(
                    "The base information could not be read through the {} driver ({} failed "
                    "read(s), the last: {}); {}",
                    base->name(), after.failures - before.failures, after.last,
                    turn.wasReady ? "the market held before is kept."
                                  : "no market was held before, and none is loaded.");
            };
            read([&] {
                for (auto& m : base->getAllMarketInfo()) markets[m.market()] = m;
            });
            read([&] {
                for (auto& t : base->getAllStockTypeInfo()) types[t.type()] = t;
            });
            read([&] {
                for (auto& info : base->getAllStockInfo()) {
                    Stock s(info);
                    // Only attaches the driver; bars are read when someone asks for them.
                    if (kdata) s.setKDataDriver(kdata);
                    s.setBaseInfoDriver(base);
                    stocks[s.market_code()] = s;
                }
            });
            // All weights in one read, keyed by market code as the stocks are.
            read([&] {
                for (auto& [key, weights] : base->getAllStockWeightList()) {
                    auto it = stocks.find(key);
                    // Relies on the stocks having been read already. Weights of a code that is not
                    // among them are dropped.
                    if (it != stocks.end()) it->second.setWeightList(std::move(weights));
                }
            });
            read([&] { holidays = base->getAllHolidays(); });
            read([&] { bonds = base->getAllZhBond10(); });
            warnStocksOfUnknownMarkets(stocks, markets);
            // Asked again before the next step, which may go to the K-data driver once for each
            // market. Both warnings just report; they do not end the load.
            checkNotStopped(turn.stop);
            warnEmptyMarkets(markets, stocks, kdata != nullptr);
        }
        {
            // Given up by now, the load keeps nothing it read.
            std::lock_guard<std::mutex> turns(m_turnMutex);
            checkNotStopped(turn.stop);
            // Tested with m_turnMutex held, so a stop falls clearly on one side: before this, and
            // the load throws with nothing swapped; or after it, and stopInit sees committed and
            // answers false.
            if (m_turn.get() != &turn) QVX_THROW("{}", kInitStopped);
            swapIn();
            turn.committed = true;
        }
        // Blocks resolve their stocks through this manager, so they load
        // after it knows the stocks.
        if (block) block->load();
    } catch (...) {
        // Reached with a swap done when loading the blocks throws. Without a swap there is nothing
        // to take back.
        if (swapped) swapIn();  // the market held before comes back
        throw;
    }
}

// Empties the manager and its settings. Plug-ins stay loaded, and threads waiting for data are
// woken and told to call init.
void StockManager::reset() {
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_baseInfoParam = Parameter();
        m_blockParam = Parameter();
        m_kdataParam = Parameter();
        m_stocks.clear();
        m_markets.clear();
        m_stockTypes.clear();
        m_holidays.clear();
        m_zhBond10.clear();
        m_blocks.clear();
        m_blockDriver.reset();
    }
    setDataState(DataState::None);
}

// Replaces a stock of the same market code. Adding does not mark the data as ready; setDataReady
// does that.
void StockManager::addStock(const Stock& stock) {
    QVX_CHECK(!stock.isNull(), "Null stock!");
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_stocks[stock.market_code()] = stock;
}

void StockManager::addMarketInfo(const MarketInfo& info) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_markets[info.market()] = info;
}

void StockManager::addStockTypeInfo(const StockTypeInfo& info) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_stockTypes[info.type()] = info;
}

// The date is stored as given, while isHoliday looks for the start of a day, so pass a date
// without a time of day.
void StockManager::addHoliday(const Datetime& d) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_holidays.insert(d);
}

// A block of the same category and name is replaced. Blocks added here are seen only while no
// block driver is set.
void StockManager::addBlock(const Block& block) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_blocks[block.category()][block.name()] = block;
}

}  // namespace qvx
