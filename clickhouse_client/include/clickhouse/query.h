// A Query is one SQL statement plus the handlers for what its reply brings:
// data blocks, progress, profile information, totals, extremes and a server
// exception. Client::Execute runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clickhouse/block.h"
#include "clickhouse/exceptions.h"

namespace clickhouse {

// Increments since the previous Progress packet of the same query.
struct Progress {
    uint64_t rows = 0;
    uint64_t bytes = 0;
    uint64_t total_rows = 0;  // estimate, 0 when unknown
};

struct Profile {
    uint64_t rows = 0;
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    bool applied_limit = false;
    uint64_t rows_before_limit = 0;
    bool calculated_rows_before_limit = false;
};

// Called for every Data packet of the reply, blocks without rows included.
using SelectCallback = std::function<void(const Block&)>;
// Like SelectCallback; returning false cancels the query (the rest of the
// reply is read and dropped).
using SelectCancelableCallback = std::function<bool(const Block&)>;
using ExceptionCallback = std::function<void(const Exception&)>;
using ProgressCallback = std::function<void(const Progress&)>;
using ProfileCallback = std::function<void(const Profile&)>;

class Query {
public:
    Query() = default;
    // One statement; a single trailing ';' is allowed, several statements
    // are not. An empty query id lets the server make one.
    explicit Query(std::string text, std::string query_id = {})
        : text_(std::move(text)), query_id_(std::move(query_id)) {}

    const std::string& GetText() const { return text_; }
    const std::string& GetQueryID() const { return query_id_; }

    Query& OnData(SelectCallback cb) {
        on_data_ = std::move(cb);
        return *this;
    }
    Query& OnDataCancelable(SelectCancelableCallback cb) {
        on_data_cancelable_ = std::move(cb);
        return *this;
    }
    // Called with the server's exception before it is thrown (or instead of
    // throwing, when the client does not rethrow).
    Query& OnException(ExceptionCallback cb) {
        on_exception_ = std::move(cb);
        return *this;
    }
    Query& OnProgress(ProgressCallback cb) {
        on_progress_ = std::move(cb);
        return *this;
    }
    Query& OnProfile(ProfileCallback cb) {
        on_profile_ = std::move(cb);
        return *this;
    }
    // The one-row block of "... WITH TOTALS".
    Query& OnTotals(SelectCallback cb) {
        on_totals_ = std::move(cb);
        return *this;
    }
    // The two-row block (minimums, maximums) of "extremes = 1".
    Query& OnExtremes(SelectCallback cb) {
        on_extremes_ = std::move(cb);
        return *this;
    }

    const SelectCallback& DataHandler() const { return on_data_; }
    const SelectCancelableCallback& DataCancelableHandler() const { return on_data_cancelable_; }
    const ExceptionCallback& ExceptionHandler() const { return on_exception_; }
    const ProgressCallback& ProgressHandler() const { return on_progress_; }
    const ProfileCallback& ProfileHandler() const { return on_profile_; }
    const SelectCallback& TotalsHandler() const { return on_totals_; }
    const SelectCallback& ExtremesHandler() const { return on_extremes_; }

private:
    std::string text_;
    std::string query_id_;
    SelectCallback on_data_;
    SelectCancelableCallback on_data_cancelable_;
    ExceptionCallback on_exception_;
    ProgressCallback on_progress_;
    ProfileCallback on_profile_;
    SelectCallback on_totals_;
    SelectCallback on_extremes_;
};

}  // namespace clickhouse
