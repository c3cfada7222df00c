// TableLease: the right to change one wide value table, held by one
// operation at a time across every process that uses the store.
//
// Why: a save rebuilds the table as "<table>_new_<tag>" (a name of its
// holder's own, see tag()) with its new column and swaps it in by RENAME.
// Two rebuilds at once lose one another's column or double its rows, and on
// 18.16 the two-table RENAME runs one half at a time, so a second swap could
// find its "_new" gone after its first half and leave the data only in
// "_old". A holder stopped past its lease must not touch a table another
// holder works on: its own tables carry its tag, and a later holder drops
// such tables of holders that no longer hold the lease. Rows added, or a
// column dropped, while a rebuild copies the table would be lost by its swap
// as well. So every operation that changes a wide table (a save's rebuild
// and swap, and its decision which formula the table's column of the factor
// holds; dropping a value column, the table fill, the update of stored
// values) holds the table's lease.
//
// How: the lease of the table "factor_<ktype>" lives in the table
// "factor_lease_<ktype>" (made on first use, kept, never holding a row) as
// the name of its one column: "free", or "held until <seconds> by <holder>".
// It is taken, renewed and given back by one ALTER that drops the column
// read and adds the next one. The server applies the ALTERs of a table one
// after the other and checks all commands of one before it applies any, so
// of two operations that drop the same column exactly one succeeds. Whether
// a failed ALTER lost the race is decided from what the lease table holds
// afterwards, not from the server's error code (18.16 answers 44, current
// servers 10, a dropped lease table 60): the column it was to drop gone, or
// the table gone, is "replaced by another", and the lease is read again; the
// column still there is a failure of its own, which throws. A lost answer is
// settled by looking for the column it was to add. A lease table dropped
// while the lease is held is made again, with the holder's column, at the
// next renewal.
//
// Connections: the lease runs its statements on a connection of its own,
// which `connect` makes (not one an operation holds, nor one of a pool that
// the operation's own work may hold whole), and makes a fresh one when a
// statement on it failed; giving the lease back tries a fresh connection
// when the first try failed (the link broke).
//
// A holder that died or was stopped: a lease runs out `timeout` after it was
// taken or last renewed, by the server's clock, and a waiter then takes it
// over the same way (with a warning). While the lease is held, a thread of
// the lease object renews it every quarter of `timeout` on the lease's
// connection, also while the operation waits for a long statement; a
// renewal that finds the lease taken over marks it lost, and the holder then
// stops with an error at its next renewIfDue or confirm, before it changes
// anything more. A waiter waits without a time limit while the lease is held
// and renewed, as the connection pool waits for a connection, and logs at
// intervals (kWaitLogInterval) which holder has the lease and until when.
//
// The end of a lease is counted in whole seconds of the server's clock, one
// second beyond the time set, so that a lease lasts at least as long as set
// (up to one second more) however far into its second it was taken.
//
// The fence: a table only the current holder has, "factor_lease_<ktype>_
// fence_<tag>" (tag: the holder's own, see tag()). The holder makes it right
// after it has taken the lease and confirms the lease afterwards; whoever
// takes the lease next drops every fence but its own before it changes
// anything (each renamed away first by a rename fenced with its own fence,
// so a holder stopped there past its lease drops none). The swap renames that fence first in its
// one RENAME (fenced), and 18.16 fails a multi-table RENAME whole when its first table is missing,
// so a holder whose lease was taken over changes nothing with it, however long it was stopped
// before it sent it. A row insert into a shared table is made into a table of the holder's own
// first and published by fencedInsert: one INSERT ... SELECT whose WHERE reads the fence, so it
// fails before it writes a row when the fence is gone. What the server
// leaves open: it reads the fence as the statement starts, so a statement
// already under way when the next holder drops the fence still writes its
// rows; that takes a holder whose renewals stopped for a whole lease while
// its statement ran on the server (a rename is one statement too).
// Statements that cannot carry the fence (ALTER ... UPDATE/DELETE
// mutations, DROP TABLE) are sent after a check of the lease only. Sent
// late, a save's withdrawal retires only that save's own definition row (a
// holder that mended the factor meanwhile has inserted a row of its own),
// and an update's purge deletes only rows whose bars are gone (of a derived
// K type, an open period's row whose period the bars no longer give, which
// the next update adds again if they give it again); its delete of the rows
// it writes again takes rows that the next update finds missing beside
// their bars and writes again.
//
// A normal exit of the process (exit(), the end of main) while a lease is
// held gives the lease back too, from a static object's destructor; the
// operation that held it then stops at its next renewal. A process stopped
// by a signal leaves its lease to run out.
//
// One lease object serves one operation; renewIfDue and confirm may be called
// from several threads (the update's pool tasks), under the object's mutex.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/exception.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvx {

// The lease was taken over (or given back at exit): the operation stops.
class LeaseLost : public qvx::exception {
public:
    explicit LeaseLost(const std::string& msg) : qvx::exception(msg) {}
};

class TableLease {
public:
    using Connect = std::function<std::shared_ptr<ClickHouseConnect>()>;

    // How often a waiter logs who holds the lease.
    static constexpr std::chrono::seconds kWaitLogInterval{5};

    // Takes the lease of the wide table `table` ("factor_<ktype>"), waiting
    // while another holder's lease runs (timeout: at least 1 s). connect
    // gives a new connection of the lease's own. Failures of the server
    // throw.
    TableLease(Connect connect, const std::string& table, std::chrono::seconds timeout);
    // Stops the renewals and gives the lease back; a failure to do so is
    // logged as a warning (the lease then runs out by itself).
    ~TableLease();
    TableLease(const TableLease&) = delete;
    TableLease& operator=(const TableLease&) = delete;

    // Throws qvx::exception when the lease was taken over (found by a
    // renewal), and renews it now when no renewal has succeeded for half of
    // its time (the renewals failed meanwhile).
    void renewIfDue();
    // Renews the lease now, before a step that must not run without it;
    // throws LeaseLost when it was taken over.
    void confirm();
    // Whether the lease is known to be taken over, asked on the server now
    // (a renewal); false when the server cannot be asked.
    bool lostNow();

    // The holder's own part of table names, letters, digits and "_" only,
    // which no other lease object of any process shares: the names of an
    // operation's own tables carry it ("<stem>_<tag>").
    const std::string& tag() const { return m_tag; }
    // The wide table whose lease this is.
    const std::string& table() const { return m_table; }
    // Whether `name` is `stem` followed by "_" and a tag (any holder's), or
    // `stem` alone (a table of a store that put no tag in its names).
    static bool isTaggedName(const std::string& name, const std::string& stem);

    // Runs "RENAME TABLE" with the pairs given after renaming this holder's
    // fence first, and with the fence put back last, on `conn` (the caller
    // confirms the lease right before): when the lease was taken over
    // meanwhile the fence is gone, the statement changes nothing and
    // LeaseLost is thrown, however long the holder was stopped between its
    // confirmation and this. Other failures pass on (on 18.16 the renames
    // before a failed one stay done).
    void fencedRename(ClickHouseConnect& conn,
                      const std::vector<std::pair<std::string, std::string>>& pairs,
                      bool again = false);

    // Runs "INSERT INTO <target> (<columns>) SELECT <columns> FROM <staging>"
    // (staging: a table of this holder's own) with this holder's fence read
    // in the same statement, on `conn` (the caller confirms the lease right
    // before): when the lease was taken over meanwhile the fence is gone, the
    // statement fails before it writes a row and LeaseLost is thrown,
    // however long the holder was stopped before it sent it. `condition`,
    // when not empty, is added to the select's WHERE. A lost answer passes
    // on (ClickHouseOutcomeUnknown), as do other failures.
    void fencedInsert(ClickHouseConnect& conn, const std::string& target,
                      const std::string& columns, const std::string& staging,
                      const std::string& condition = "");

    // The name of the table that holds the lease of `table`.
    static std::string leaseTableOf(const std::string& table);

    // Gives back every lease the process holds (the exit path).
    static void giveBackAll();

private:
    // Under m_mutex.
    void renew();
    void giveBack();
    ClickHouseConnect& connection();
    void renewals();
    // Makes this holder's fence, then drops every other fence of the table,
    // each renamed first by a rename fenced with this one.
    void raiseFence(ClickHouseConnect& conn);
    void dropFence();
    // Which of the fence and its name during a swap ("_swap") stand.
    std::pair<bool, bool> fenceStands(ClickHouseConnect& conn);
    // Marks the lease lost and throws LeaseLost with the message.
    [[noreturn]] void markLost(const std::string& message);
    std::string fenceStem() const;
    std::string fenceTable() const;

    Connect m_connect;
    std::string m_table;
    std::string m_leaseTable;
    std::chrono::seconds m_timeout;
    std::string m_holder;
    std::string m_tag;
    std::mutex m_mutex;  // guards everything below
    std::shared_ptr<ClickHouseConnect> m_conn;
    std::string m_token;  // the lease table's column while this object holds it
    bool m_lost = false;  // taken over, or given back at exit
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_renewed;
    std::condition_variable m_wake;
    std::thread m_renewer;
};

}  // namespace qvx
