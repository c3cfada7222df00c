// The README's example of importing a market of one's own into ClickHouse
// with bulkferry (section "Your own market in ClickHouse"): everything below
// the "#pragma once" line is the README's text. The fresh-server test of
// bulkferry runs it after the README's set-up commands.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/KRecord.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <string>

// The market SH with a stock type of its own, the day bars of its three
// stocks and the week to year bars derived from them. The plug-in manager
// must live as long as anything the plug-in handed out.
inline bool importMyMarket(qvx::PluginManager& plugins, const std::string& host, int port) {
    using namespace qvx;
    auto* imp = plugins.getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
    if (!imp) return false;
    imp->setConfig(host, port, "default", "", "qvx_base");  // also creates qvx_data
    bool ok = imp->addMarket("SH", "Shanghai", "Shanghai Stock Exchange", "000001", 930, 1130, 1300,
                             1500);
    // Types 0..9, 11 and 999 are built in; 10 and 12 on are yours to add.
    ok = imp->addStockType(12, "My shares", 2, 0.01, 0.01, 100, 1000000) && ok;
    for (const char* code : {"000001", "600000", "600001"}) {
        KRecordList bars;  // date, open, high, low, close, amount, volume
        double price = 10.0;
        for (Datetime d(2024, 1, 2); d <= Datetime(2024, 3, 29); d = d + Days(1)) {
            if (d.dayOfWeek() == 0 || d.dayOfWeek() == 6) continue;
            bars.push_back(KRecord(d, price, price + 0.2, price - 0.1, price + 0.1, 1.0e6, 1.0e5));
            price += 0.1;
        }
        imp->addKRecordList("SH", code, bars, KQuery::DAY);  // after the last stored date
        imp->updateIndex("SH", code, KQuery::DAY);           // week .. year bars
    }
    return ok;
}
