// The plug-in boundary: the guard's message forms, what it catches and lets
// pass, the source location of its records, the lazily built text, and the
// entry point that QVX_DEFINE_CREATE_PLUGIN writes.
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/plugin/PluginManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

using namespace qvx;

namespace {

// One row of the table: the texts to log with, the kind of exception to throw, and the messages
// expected afterwards. An empty records list means that the failure must be reported without a log
// record.
struct FormCase {
    const char* label;
    FailureLog log;
    bool standard;  // throw a std::runtime_error("boom"), else an int
    std::vector<std::string> records;
};

// For a standard exception the message is the prefix followed by what(). For anything else the
// forms differ: prefixed() keeps its prefix, giving "Failed remove data! Unknown error!", while
// failed() drops the function name and logs "Unknown error!" alone.
std::vector<FormCase> formCases() {
    // The last member rewrites the what() text before the prefix is put in front, so "boom" is
    // logged as "load failed: <boom>". The text for an unknown exception does not pass through it.
    const FailureLog shown{"load failed: ", "Unknown error!", true, "",
                           [](std::string_view what) { return "<" + std::string(what) + ">"; }};
    return {
        {"plain std", FailureLog::plain(), true, {"boom"}},
        {"plain other", FailureLog::plain(), false, {"Unknown error!"}},
        {"failed std", FailureLog::failed("getAllFactors"), true, {"getAllFactors failed: boom"}},
        {"failed other", FailureLog::failed("getAllFactors"), false, {"Unknown error!"}},
        {"prefixed std",
         FailureLog::prefixed("Failed remove data! "),
         true,
         {"Failed remove data! boom"}},
        {"prefixed other",
         FailureLog::prefixed("Failed remove data! "),
         false,
         {"Failed remove data! Unknown error!"}},
        {"own std",
         FailureLog{"init error: ", "init error! Unknown exception!"},
         true,
         {"init error: boom"}},
        {"own other",
         FailureLog{"init error: ", "init error! Unknown exception!"},
         false,
         {"init error! Unknown exception!"}},
        {"exclaimed std",
         FailureLog::exclaimed("getMarketViewParallel"),
         true,
         {"getMarketViewParallel error: boom!"}},
        {"exclaimed other",
         FailureLog::exclaimed("getMarketViewParallel"),
         false,
         {"getMarketViewParallel unknown error!"}},
        {"shown std", shown, true, {"load failed: <boom>"}},
        {"shown other", shown, false, {"Unknown error!"}},
        {"silent other", FailureLog{"", ""}, false, {}},
        {"quiet std", FailureLog::quiet(), true, {}},
        {"quiet other", FailureLog::quiet(), false, {}},
    };
}

TEST(PluginBoundary, LogsEachFormAtErrorLevelAndReportsTheFailure) {
    for (const FormCase& c : formCases()) {
        // A new capture for each row keeps the records of one row out of the next comparison.
        LogCapture logs;
        const bool ran = guardedRun(QVX_HERE, c.log, [&] {
            if (c.standard) throw std::runtime_error("boom");
            // An int has no what() and is not a std::exception, so it takes the guard's path for
            // unknown exceptions.
            throw 42;
        });
        EXPECT_FALSE(ran) << c.label;
        std::vector<std::string> got;
        for (const LogRecord& r : logs.records()) {
            EXPECT_EQ(r.level, spdlog::level::err) << c.label;
            got.push_back(r.message);
        }
        EXPECT_EQ(got, c.records) << c.label;
    }
}

// Choosing warn with at() must change the level alone: both message forms stay those of
// prefixed(), and a newly built prefixed() still has the error level.
TEST(PluginBoundary, AChosenLevelKeepsTheTexts) {
    const FailureLog warned =
        FailureLog::prefixed("Failed to load factor X: ").at(spdlog::level::warn);
    EXPECT_EQ(FailureLog::prefixed("p").level, spdlog::level::err);
    for (const bool standard : {true, false}) {
        LogCapture logs;
        EXPECT_FALSE(guardedRun(QVX_HERE, warned, [&] {
            if (standard) throw std::runtime_error("boom");
            throw 42;
        }));
        const auto records = logs.records();
        // This has to be an ASSERT, since the lines below index the first record.
        ASSERT_EQ(records.size(), 1u) << standard;
        EXPECT_EQ(records[0].level, spdlog::level::warn) << standard;
        EXPECT_EQ(records[0].message, standard ? "Failed to load factor X: boom"
                                               : "Failed to load factor X: Unknown error!");
    }
}

// QVX_HERE is expanded in this named function, outside the lambda, so the expected location is
// this function and neither the lambda nor the guard.
void operationThatFails() {
    guardedRun(QVX_HERE, FailureLog::plain(), [] { throw std::runtime_error("boom"); });
}

TEST(PluginBoundary, TheRecordCarriesTheOperationsLocation) {
    LogCapture logs;
    operationThatFails();
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].function, "(anonymous namespace)::operationThatFails");
    EXPECT_EQ(records[0].file, "quanvex/tests/test_plugin_boundary.cpp");
    // The line is only required to be positive, so moving the function within the file does not
    // break the test.
    EXPECT_GT(records[0].line, 0);
}

// With Catch::StdOnly a std::logic_error is still caught and logged, while an int reaches the
// caller. The single record at the end shows that the exception let through was not logged on its
// way.
TEST(PluginBoundary, StdOnlyLetsOtherExceptionsPass) {
    LogCapture logs;
    EXPECT_FALSE(guardedRun(
        QVX_HERE, FailureLog::plain(), [] { throw std::logic_error("x"); }, Catch::StdOnly));
    EXPECT_THROW(guardedRun(
                     QVX_HERE, FailureLog::plain(), [] { throw 42; }, Catch::StdOnly),
                 int);
    EXPECT_EQ(logs.records().size(), 1u);
}

TEST(PluginBoundary, WorkThatSucceedsLogsNothingAndBuildsNoText) {
    LogCapture logs;
    int built = 0;
    // The guard is given a callable in place of a finished FailureLog and calls it only on
    // failure. The counter proves it: 0 after the successful run, 1 after the failing one.
    auto log = [&] {
        ++built;
        return FailureLog::prefixed("Failed x! ");
    };
    EXPECT_TRUE(guardedRun(QVX_HERE, log, [] {}));
    EXPECT_EQ(built, 0);
    EXPECT_FALSE(guardedRun(QVX_HERE, log, [] { throw std::runtime_error("e"); }));
    EXPECT_EQ(built, 1);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "Failed x! e");
}

TEST(PluginBoundary, GuardedCallGivesTheValueOrTheNeutralResult) {
    LogCapture logs;
    EXPECT_EQ(guardedCall(QVX_HERE, FailureLog::plain(), 0, [] { return 7; }), 7);
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not match the int result of guardedCall.
    EXPECT_EQ(guardedCall(QVX_HERE, FailureLog::plain(), -1,
                          []() -> int { throw std::runtime_error("e"); }),
              -1);
    EXPECT_EQ(
        guardedCall(QVX_HERE, FailureLog::failed("hasFactor"), false, []() -> bool { throw 1; }),
        false);
    // The first call succeeded and left no record, so the two failures are records 0 and 1. The
    // second threw an int, hence the text without "hasFactor".
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[1].message, "Unknown error!");
}

// The entry point of the test plug-in is the one QVX_DEFINE_CREATE_PLUGIN
// writes.
PluginBase* createTestPlugin(const char* mode, void** handle) {
    // The failure mode travels through the process environment, so it has to be set before the
    // library's entry point runs. A null mode removes a value that may have been inherited.
    if (mode) {
        setenv("QVX_TEST_PLUGIN_THROW", mode, 1);
    } else {
        unsetenv("QVX_TEST_PLUGIN_THROW");
    }
    PluginBase* p = PluginManager::createFrom(
        std::string(QVX_TEST_PLUGIN_DIR) + "/libqvx_testplugin.so", handle);
    // The variable is cleared again so that a later load in the same process does not fail by
    // accident.
    unsetenv("QVX_TEST_PLUGIN_THROW");
    return p;
}

// Filters by function name because the loading code may log records of its own; each comparison
// adds 0 or 1 to the count.
size_t recordsOf(const LogCapture& logs, const std::string& function) {
    size_t n = 0;
    for (const LogRecord& r : logs.records()) n += r.function == function;
    return n;
}

TEST(CreatePlugin, ReturnsANewObjectEachCall) {
    void* h1 = nullptr;
    void* h2 = nullptr;
    PluginBase* a = createTestPlugin(nullptr, &h1);
    PluginBase* b = createTestPlugin(nullptr, &h2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Deleting the first object must leave the second usable, which the info() call below checks;
    // rfind with position 0 is a test for the leading "{{".
    delete a;
    EXPECT_EQ(b->info().rfind("{{", 0), 0u);
    delete b;
    // The handles are closed after both deletes, since the destructors are code inside the library
    // and must still be mapped when they run.
    dlclose(h1);
    dlclose(h2);
}

TEST(CreatePlugin, AStandardExceptionIsLoggedAndGivesNull) {
    LogCapture logs;
    void* h = nullptr;
    EXPECT_EQ(createTestPlugin("std", &h), nullptr);
    const auto records = logs.records();
    ASSERT_EQ(recordsOf(logs, "createPlugin"), 1u);
    for (const LogRecord& r : records) {
        // Only the entry point's own record is checked. Its file is the plug-in's source, because
        // the macro is expanded there.
        if (r.function != "createPlugin") continue;
        EXPECT_EQ(r.level, spdlog::level::err);
        EXPECT_EQ(r.message, "test plug-in refused");
        EXPECT_EQ(r.file, "quanvex/tests/plugin/testplugin.cpp");
    }
}

// Unlike the plain guard form, which logs "Unknown error!", the entry point turns a non-standard
// exception into null silently.
TEST(CreatePlugin, AnyOtherExceptionGivesNullWithoutARecord) {
    LogCapture logs;
    void* h = nullptr;
    EXPECT_EQ(createTestPlugin("other", &h), nullptr);
    EXPECT_EQ(recordsOf(logs, "createPlugin"), 0u);
}

}  // namespace
