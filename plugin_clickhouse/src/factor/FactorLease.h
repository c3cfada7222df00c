// TableLease: the right to change one wide value table, held by one
// operation at a time across every process that uses the store.
//
// Why: a save rebuilds the table as "<table>_new" with its new column and
// swaps it in by RENAME. Two rebuilds at once lose one another's column or
// double its rows, and on 18.16 the two-table RENAME runs one half at a time,
// so a second swap can find its "_new" gone after its first half and leave
// the data only in "_old". Rows added, or a column dropped, while a rebuild
// copies the table would be lost by its swap as well. So every operation that
// changes a wide table (a save's rebuild and swap, dropping a value column,
// the table fill, the update of stored values) holds the table's lease.
//
// How: the lease of the table "factor_<ktype>" lives in the table
// "factor_lease_<ktype>" (made on first use, kept, never holding a row) as
// the name of its one column: "free", or "held until <seconds> by <holder>".
// It is taken, renewed and given back by one ALTER that drops the column
// read and adds the next one. The server applies the ALTERs of a table one
// after the other and checks all commands of one before it applies any, so
// of two operations that drop the same column exactly one succeeds; the
// other finds the column gone and reads the lease again. A lost answer is
// settled by looking for the column it was to add.
//
// A holder that died: a lease runs out `timeout` after it was taken or last
// renewed, by the server's clock, and a waiter then takes it over the same
// way (with a warning). The holder renews it as it goes (renewIfDue) and
// learns there when it was taken over: it then stops with an error before it
// changes anything more. A waiter waits without a time limit while the lease
// is held and renewed, as the connection pool waits for a connection.
//
// One lease object serves one operation; renewIfDue and confirm may be called
// from several threads (the update's pool tasks), under the object's mutex.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qvx {

class TableLease {
public:
    using Connect = std::function<std::shared_ptr<ClickHouseConnect>()>;

    // Takes the lease of the wide table `table` ("factor_<ktype>"), waiting
    // while another holder's lease runs. connect gives the connection of
    // each statement. Failures of the server throw.
    TableLease(Connect connect, const std::string& table, std::chrono::seconds timeout);
    // Gives the lease back; a failure to do so is logged as a warning (the
    // lease then runs out by itself).
    ~TableLease();
    TableLease(const TableLease&) = delete;
    TableLease& operator=(const TableLease&) = delete;

    // Renews the lease once a quarter of its time has passed since it was
    // taken or last renewed; throws qvx::exception when it was taken over.
    void renewIfDue();
    // Renews the lease now, before a step that must not run without it.
    void confirm();

    // The name of the table that holds the lease of `table`.
    static std::string leaseTableOf(const std::string& table);

private:
    void renew();

    Connect m_connect;
    std::string m_table;
    std::string m_leaseTable;
    std::chrono::seconds m_timeout;
    std::string m_holder;
    std::string m_token;  // the lease table's column while this object holds it
    std::chrono::steady_clock::time_point m_renewed;
    std::mutex m_mutex;
};

}  // namespace qvx
