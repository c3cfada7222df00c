// The curvepack plug-in as the host sees it: loading by name, the info
// record, the two registries and what each name creates, the rejected
// requests and their log records, and the exceptions that reach the caller.
#include "curvepack_fixture.h"

#include <boost/any.hpp>

#include <set>
#include <thread>

namespace cp_test {
namespace {

// Sends requests to the plug-in through the calls a host uses and checks what comes back. A
// request names an indicator, with or without a reference, or hands over a user function; a good
// one gives a new object that is checked by its name, parameters, context and size. A refused
// request gives an empty indicator and one log record, which a LogCapture built just before the
// call collects. Bad parameters and failing calculations throw instead, and thrown() turns the
// exception into text that can be compared.
const char* const kGetIndicator = "virtual qvx::ExtendIndicatorsPlugin::getIndicator";

TEST(CurvepackPlugin, LoadsByNameWithItsInfoRecord) {
    // A raw string is compared as it stands, so the doubled braces and the one space after the
    // version's colon belong to the expected text.
    EXPECT_EQ(plugin().info(),
              R"({{"name":"curvepack","version": 1.0,"description":"","author":"quanvex.dev"}})");
}

// The parameters of an indicator as "name=type:value" texts, in the
// Parameter's (name) order.
std::string paramText(const Indicator& ind) {
    std::string out;
    // The texts are joined in iteration order, so the expected strings below must list the names
    // alphabetically.
    for (const auto& [name, value] : ind.getParameter()) {
        std::string v;
        // boost::any compares exact types and any_cast throws on a mismatch, so each type is
        // tested before its cast. The type also goes into the text: a default that changes from
        // int64_t to int would read "int:0" instead of "int64:0" and fail the comparison.
        if (value.type() == typeid(std::string)) {
            v = "string:" + boost::any_cast<std::string>(value);
        } else if (value.type() == typeid(bool)) {
            v = boost::any_cast<bool>(value) ? "bool:true" : "bool:false";
        } else if (value.type() == typeid(int)) {
            v = "int:" + std::to_string(boost::any_cast<int>(value));
        } else if (value.type() == typeid(int64_t)) {
            v = "int64:" + std::to_string(boost::any_cast<int64_t>(value));
        } else if (value.type() == typeid(double)) {
            // fmt prints the shortest form that reads back to the same double, so 0.25 gives
            // "double:0.25"; std::to_string would give "0.250000".
            v = fmt::format("double:{}", boost::any_cast<double>(value));
        } else if (value.type() == typeid(Datetime)) {
            v = "Datetime:" + boost::any_cast<Datetime>(value).str();
        } else {
            // A type without a branch above, such as the KData of the user-function indicators,
            // shows only as "other", and its value is not compared.
            v = "other";
        }
        // The blank goes in front of every entry but the first, so the text has none at either
        // end.
        out += (out.empty() ? "" : " ") + name + "=" + v;
    }
    return out;
}

TEST(CurvepackPlugin, EveryNameCreatesItsClassWithItsDefaults) {
    // The shared defaults are one ready-made text, to which only a name sorting before fill_null
    // can be added in front, as ddof is. The quantile and time parameters sort between ktype and
    // unit, so those cases spell the text out.
    const std::string agg = "fill_null=bool:true ktype=string:MIN unit=int:1";
    const std::string time = "last_time=string:10:00 start_time=string:9:30";
    struct Case {
        const char* name;
        const char* typeName;
        std::string params;
    };
    // The names that need a reference. Most aggregations here share the same three parameters with
    // MIN as K type, while the GROUP classes have a K type alone, DAY by default.
    const std::vector<Case> refCases = {
        {"WITHKTYPE", "WITHKTYPE", "fill_null=bool:false ktype=string:DAY"},
        {"AGG_MEAN", "AGG_MEAN", agg},
        {"AGG_COUNT", "AGG_COUNT", agg},
        {"AGG_SUM", "AGG_SUM", agg},
        {"AGG_MAX", "AGG_MAX", agg},
        {"AGG_MIN", "AGG_MIN", agg},
        {"AGG_MAD", "AGG_MAD", agg},
        {"AGG_VAR", "AGG_VAR", "ddof=int:1 " + agg},
        {"AGG_STD", "AGG_STD", "ddof=int:1 " + agg},
        {"AGG_MEDIAN", "AGG_MEDIAN", agg},
        {"AGG_PROD", "AGG_PROD", agg},
        {"AGG_QUANTILE", "AGG_QUANTILE",
         "fill_null=bool:true ktype=string:MIN quantile=double:0.25 unit=int:1"},
        {"AGG_VWAP", "AGG_VWAP", agg},
        {"AGG_SAMPLE", "AGG_SAMPLE",
         "fill_null=bool:true ktype=string:MIN time=string:9:35 unit=int:1"},
        {"AGG_SAMPLE_MAX", "AGG_SAMPLE_MAX",
         "fill_null=bool:true ktype=string:MIN " + time + " unit=int:1"},
        {"AGG_SAMPLE_MIN", "AGG_SAMPLE_MIN",
         "fill_null=bool:true ktype=string:MIN " + time + " unit=int:1"},
        {"AGG_SAMPLE_MEAN", "AGG_SAMPLE_MEAN",
         "fill_null=bool:true ktype=string:MIN " + time + " unit=int:1"},
        {"GROUP_COUNT", "GROUP_COUNT", "ktype=string:DAY"},
        {"GROUP_SUM", "GROUP_SUM", "ktype=string:DAY"},
        {"GROUP_MEAN", "GROUP_MEAN", "ktype=string:DAY"},
        {"GROUP_PROD", "GROUP_PROD", "ktype=string:DAY"},
        {"GROUP_MIN", "GROUP_MIN", "ktype=string:DAY"},
        {"GROUP_MAX", "GROUP_MAX", "ktype=string:DAY"},
    };
    const KData day = kdata(KQuery::DAY);
    // The reference is bound to the day bars before it is passed on; the created indicators take
    // over this context and are calculated at once, which the size check relies on.
    const Indicator ref = CLOSE()(day);
    std::set<const IndicatorImp*> seen;
    std::vector<Indicator> kept;  // alive, so no address is reused
    for (const Case& c : refCases) {
        SCOPED_TRACE(c.name);
        Indicator ind = plugin().getIndicator(c.name, ref, Parameter());
        ASSERT_FALSE(ind.empty());
        EXPECT_EQ(ind.name(), c.typeName);
        EXPECT_EQ(paramText(ind), c.params);
        // Bound to the reference's context and calculated.
        EXPECT_EQ(ind.getContext(), day);
        EXPECT_EQ(ind.size(), day.size());
        // The second member of insert's result is false when the address is already in the set, so
        // two names that shared one object would fail here.
        EXPECT_TRUE(seen.insert(ind.getImp().get()).second);
        kept.push_back(ind);
        // The caller's reference is never rebound.
        EXPECT_EQ(ref.getContext(), day);
        EXPECT_EQ(ref.size(), day.size());
    }

    // The names that work from parameters alone. IWithKType creates the class that the other call
    // knows as WITHKTYPE, which is why a case holds the requested name and the resulting name
    // separately.
    const std::vector<Case> paramCases = {
        {"IWithKType", "WITHKTYPE", "fill_null=bool:false ktype=string:DAY"},
        {"FIXED_START_INDEX", "FIXED_START_INDEX", "index=int64:0"},
        {"FIXED_START_DATE", "FIXED_START_DATE", "start_date=Datetime:" + Datetime::min().str()},
    };
    for (const Case& c : paramCases) {
        SCOPED_TRACE(c.name);
        Indicator ind = plugin().getIndicator(c.name, Parameter());
        ASSERT_FALSE(ind.empty());
        EXPECT_EQ(ind.name(), c.typeName);
        EXPECT_EQ(paramText(ind), c.params);
        // No context and nothing calculated.
        EXPECT_EQ(ind.getContext(), KData());
        EXPECT_EQ(ind.size(), 0u);
        // The same set serves both tables, so these objects must also differ from the ones made
        // with a reference.
        EXPECT_TRUE(seen.insert(ind.getImp().get()).second);
        kept.push_back(ind);
    }
    // Equal requests give distinct objects.
    EXPECT_NE(plugin().getIndicator("AGG_MEAN", ref, Parameter()).getImp(),
              plugin().getIndicator("AGG_MEAN", ref, Parameter()).getImp());
}

TEST(CurvepackPlugin, ParametersOfTheCallerAreApplied) {
    const KData day = kdata(KQuery::DAY);
    Indicator ind =
        plugin().getIndicator("AGG_QUANTILE", CLOSE()(day), params("quantile", 0.5, "unit", 2));
    EXPECT_DOUBLE_EQ(ind.getParam<double>("quantile"), 0.5);
    EXPECT_EQ(ind.getParam<int>("unit"), 2);
    // The first unit - 1 positions are discarded, so the unit of 2 given above leaves a discard of
    // 1. This shows that the parameter was in place before the calculation ran.
    EXPECT_EQ(ind.discard(), 1u);
    // The default index is an int64_t, and a stored parameter keeps its type, so the caller's
    // value is cast to match. A negative index is accepted and read back unchanged.
    Indicator fixed = plugin().getIndicator("FIXED_START_INDEX", params("index", int64_t(-5)));
    EXPECT_EQ(fixed.getParam<int64_t>("index"), -5);
}

TEST(CurvepackPlugin, UnknownNamesGiveTheEmptyIndicatorWithAWarning) {
    const Indicator ref = CLOSE()(kdata(KQuery::DAY));
    struct Case {
        std::string name;
        bool withRef;
    };
    // Names must match exactly, with no trimming and no change of case, and each call looks only
    // among its own names. AGG_MEAN is therefore unknown without a reference and IWithKType
    // unknown with one, while AGG_FUNC and GROUP_FUNC are found by neither call, since they have
    // their own functions.
    const std::vector<Case> cases = {
        {"rank", false},     {" RANK", false},
        {"AGG_MEAN", false}, {"WITHKTYPE", false},
        {"AGG_FUNC", false}, {"GROUP_FUNC", false},
        {"", false},         {"IWithKType", true},
        {"RANK", true},      {"FIXED_START_DATE", true},
        {"AGG_FUNC", true},  {"GROUP_FUNC", true},
        {"agg_mean", true},  {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.withRef ? " (reference)" : " (parameters)"));
        // A new capture for each case starts with no records, which lets the count below be
        // exactly one.
        LogCapture log;
        Indicator ind = c.withRef ? plugin().getIndicator(c.name, ref, Parameter())
                                  : plugin().getIndicator(c.name, Parameter());
        EXPECT_TRUE(ind.empty());
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        // The name is appended as the caller wrote it, so a leading blank or lower-case letters
        // show up in the message.
        EXPECT_EQ(records[0].message, "Not found indicator: " + c.name);
        EXPECT_EQ(records[0].function, kGetIndicator);
        EXPECT_EQ(records[0].file, "plugin_curvepack/src/ExtendIndicatorsPlugin.cpp");
    }
}

TEST(CurvepackPlugin, AnEmptyReferenceIsRefusedBeforeAnythingElse) {
    const AggFunc agg = [](const DatetimeList&, const double*, size_t, size_t) { return 1.0; };
    const GroupFunc group = [](double*, const DatetimeList&, const double*, size_t, size_t) {};
    // Each bad reference is paired with a second fault, an unknown name or a null function, as
    // well as with an otherwise good request. All six must report the reference, which fixes the
    // order of the checks. The calls are wrapped in lambdas so that each one runs inside its own
    // log capture.
    const std::vector<std::function<Indicator()>> calls = {
        [] { return plugin().getIndicator("AGG_MEAN", Indicator(), Parameter()); },
        [] { return plugin().getIndicator("NO_SUCH", Indicator(), Parameter()); },
        [&] { return plugin().getAggFuncIndicator(Indicator(), agg, Parameter()); },
        [] { return plugin().getAggFuncIndicator(Indicator(), nullptr, Parameter()); },
        [&] { return plugin().getGroupFuncIndicator(Indicator(), group, Parameter()); },
        [] { return plugin().getGroupFuncIndicator(Indicator(), nullptr, Parameter()); },
    };
    // Runs parallel to the calls above by index; a call added there needs its function name at the
    // same position here.
    const std::vector<std::string> functions = {
        kGetIndicator,
        kGetIndicator,
        "virtual qvx::ExtendIndicatorsPlugin::getAggFuncIndicator",
        "virtual qvx::ExtendIndicatorsPlugin::getAggFuncIndicator",
        "virtual qvx::ExtendIndicatorsPlugin::getGroupFuncIndicator",
        "virtual qvx::ExtendIndicatorsPlugin::getGroupFuncIndicator",
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        LogCapture log;
        EXPECT_TRUE(calls[i]().empty());
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        EXPECT_EQ(records[0].message, "Input ref_ind is null!");
        EXPECT_EQ(records[0].function, functions[i]);
    }
}

// The reference is valid here, so the request gets past the reference check and stops at the
// function. The record has the error level, whereas an empty reference or an unknown name only
// warns.
TEST(CurvepackPlugin, AnEmptyUserFunctionIsAnError) {
    const Indicator ref = CLOSE()(kdata(KQuery::DAY));
    {
        // The block ends this capture before the second one begins, so each sees just the record
        // of its own call.
        LogCapture log;
        EXPECT_TRUE(plugin().getAggFuncIndicator(ref, nullptr, Parameter()).empty());
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::err);
        EXPECT_EQ(log.records()[0].message, "Input agg_func is null!");
    }
    {
        LogCapture log;
        EXPECT_TRUE(plugin().getGroupFuncIndicator(ref, nullptr, Parameter()).empty());
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::err);
        EXPECT_EQ(log.records()[0].message, "Input group_func is null!");
    }
}

// The exception's text, or "" when the call does not throw.
std::string thrown(const std::function<void()>& f) {
    // Only exceptions derived from std::exception become text; anything else passes through and
    // fails the calling test.
    try {
        f();
    } catch (const std::exception& e) {
        // The message is copied into the returned string while the exception still exists, so the
        // result stays valid after the handler.
        return e.what();
    }
    return "";
}

TEST(CurvepackPlugin, BadParametersAndFailedCalculationsReachTheCaller) {
    const Indicator ref = CLOSE()(kdata(KQuery::DAY));
    struct Case {
        std::string name;
        Parameter params;
        std::string text;
    };
    // Each text is a fragment to be found in the message. The long ones also pin the failed
    // condition and the function that checked it, the short ones just the wording. The time cases
    // follow the order of the checks: "9:35:00" has three pieces and fails the count; "9:" has
    // two, but the empty second one makes stoi throw; "25:99" is wrong twice and reports the hour,
    // which is tested first.
    const std::vector<Case> cases = {
        {"AGG_MEAN", params("unit", 0),
         "QVX_CHECK(unit > 0) Invalid unit 0! [virtual qvx::IndicatorAggImp::_checkParam]"},
        {"AGG_SUM", params("unit", -2), "Invalid unit -2!"},
        {"AGG_MAX", params("ktype", "FOO"),
         "QVX_CHECK(KQuery::isValidKType(ktype)) Invalid ktype FOO! "
         "[virtual qvx::IndicatorAggImp::_checkParam]"},
        {"AGG_MAX", params("ktype", "min\xe9"), "Invalid ktype MIN\xe9!"},
        {"GROUP_SUM", params("ktype", "days"),
         "QVX_CHECK(KQuery::isValidKType(ktype)) Invalid ktype DAYS! "
         "[virtual qvx::IndicatorGroupImp::_checkParam]"},
        {"AGG_QUANTILE", params("quantile", 0.0),
         "QVX_CHECK(quantile > 0.0 && quantile < 1.0) The quantile must be (0, 1)! "
         "[virtual qvx::IAggQuantile::sub_checkParam]"},
        {"AGG_QUANTILE", params("quantile", 1.0), "The quantile must be (0, 1)!"},
        {"AGG_QUANTILE", params("quantile", NaN), "The quantile must be (0, 1)!"},
        {"AGG_VAR", params("ddof", 2),
         "QVX_CHECK(ddof == 0 || ddof == 1) Invalid param ddof: 2! "
         "[virtual qvx::IAggVar::sub_checkParam]"},
        {"AGG_STD", params("ddof", -1),
         "QVX_CHECK(ddof == 0 || ddof == 1) Invalid param ddof: -1! "
         "[virtual qvx::IAggStd::sub_checkParam]"},
        {"AGG_SAMPLE", params("time", "9:35:00"),
         "QVX_CHECK(parts.size() == 2) Invalid time format! Expected HH:MM, got 9:35:00 "
         "[virtual qvx::IAggSample::sub_checkParam]"},
        {"AGG_SAMPLE", params("time", "935"), "Invalid time format! Expected HH:MM, got 935"},
        {"AGG_SAMPLE", params("time", "9.35"), "Invalid time format! Expected HH:MM, got 9.35"},
        {"AGG_SAMPLE", params("time", "24:00"),
         "QVX_CHECK(hour >= 0 && hour <= 23) Invalid hour 24! "
         "[virtual qvx::IAggSample::sub_checkParam]"},
        {"AGG_SAMPLE_MAX", params("start_time", "9:60"),
         "QVX_CHECK(minute >= 0 && minute <= 59) Invalid minute 60! "
         "[virtual qvx::IAggSampleMax::sub_checkParam]"},
        {"AGG_SAMPLE_MIN", params("last_time", "-1:00"),
         "Invalid hour -1! [virtual qvx::IAggSampleMin::sub_checkParam]"},
        {"AGG_SAMPLE_MEAN", params("last_time", "25:99"),
         "Invalid hour 25! [virtual qvx::IAggSampleMean::sub_checkParam]"},
        {"AGG_SAMPLE", params("time", "9:"), "stoi"},
        {"AGG_SAMPLE", params("time", "x:30"), "stoi"},
        {"AGG_SAMPLE", params("time", "99999999999:30"), "stoi"},
        // A stored int stays an int: a double for it is refused by the store.
        {"AGG_MEAN", params("unit", 1.5),
         "Mismatching type! need type int but value type is double"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.text);
        const std::string text = thrown([&] { plugin().getIndicator(c.name, ref, c.params); });
        // A call that does not throw gives an empty text, in which no fragment is found, so a
        // missing exception fails here as well.
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // Texts that look loose but pass, because the pieces are read by stoi: it skips the leading
    // blank of " 9:35", stops after the digits of "35am", and needs no leading zero, so "9:5"
    // means five minutes past nine.
    for (const char* ok : {"9:5", " 9:35", "9:35am", "09:05", "0:0"}) {
        SCOPED_TRACE(ok);
        EXPECT_EQ(thrown([&] { plugin().getIndicator("AGG_SAMPLE", ref, params("time", ok)); }),
                  "");
    }
    // A lower-case K type passes the check and is kept as given.
    Indicator lower = plugin().getIndicator("AGG_MEAN", ref, params("ktype", "min"));
    // The messages above show the K type in upper case, but that form is used for the check and
    // the message only; the stored parameter keeps the caller's spelling.
    EXPECT_EQ(lower.getParam<std::string>("ktype"), "min");
    EXPECT_EQ(lower.formula(), "AGG_MEAN(" + ref.formula() + ")[ktype=min]");

    // A failing calculation: the caller's function throws.
    const AggFunc failing = [](const DatetimeList&, const double*, size_t, size_t) -> double {
        throw std::runtime_error("the user function failed");
    };
    // The whole text is compared, not searched, so the exception must arrive with nothing added.
    // It is thrown during creation because the reference already has a context and the calculation
    // starts at once.
    EXPECT_EQ(thrown([&] { plugin().getAggFuncIndicator(ref, failing, Parameter()); }),
              "the user function failed");
    // A null start date is refused when it is set.
    EXPECT_NE(
        thrown([] { plugin().getIndicator("FIXED_START_DATE", params("start_date", Datetime())); })
            .find("QVX_ASSERT(getParam<Datetime>(\"start_date\") != Null<Datetime>()) "
                  "[virtual qvx::IFixedStartDate::_checkParam]"),
        std::string::npos);
}

TEST(CurvepackPlugin, UserFunctionIndicatorsTakeTheContextAsAParameter) {
    const KData day = kdata(KQuery::DAY);
    const Indicator ref = CLOSE()(day);
    // Both ends of the range passed to a user function are included, so l is the index of the
    // group's last bar and can be read directly.
    const AggFunc last = [](const DatetimeList&, const double* src, size_t, size_t l) {
        return src[l];
    };
    Indicator without = plugin().getAggFuncIndicator(ref, last, Parameter());
    EXPECT_EQ(without.name(), "AGG_FUNC");
    // The parameter exists only when the caller passes it; no default is filled in.
    EXPECT_FALSE(without.haveParam("parallel"));
    EXPECT_EQ(without.getParam<KData>("kdata"), day);
    EXPECT_EQ(without.size(), day.size());
    Indicator with = plugin().getAggFuncIndicator(ref, last, params("parallel", false));
    EXPECT_TRUE(with.getParam<bool>("parallel"));
    EXPECT_NE(without.getImp(), with.getImp());

    // A group function returns nothing and writes its results itself, one for each position from s
    // to l, both included; dst and src share the same index.
    const GroupFunc copy = [](double* dst, const DatetimeList&, const double* src, size_t s,
                              size_t l) {
        for (size_t i = s; i <= l; ++i) dst[i] = src[i];
    };
    Indicator group = plugin().getGroupFuncIndicator(CLOSE()(kdata(KQuery::MIN5)), copy,
                                                     params("parallel", true));
    EXPECT_EQ(group.name(), "GROUP_FUNC");
    EXPECT_TRUE(group.getParam<bool>("parallel"));
    // The stored context is the one of the reference, here the 5-minute bars and not the day bars
    // used above.
    EXPECT_EQ(group.getParam<KData>("kdata"), kdata(KQuery::MIN5));
}

// Eight threads make five requests each against one shared reference, and each thread's result
// must equal the one calculated beforehand on a single thread.
TEST(CurvepackPlugin, SeveralThreadsCreateIndicatorsAtOnce) {
    const Indicator ref = CLOSE()(kdata(KQuery::DAY));
    const std::vector<double> expected =
        values(plugin().getIndicator("AGG_MEAN", ref, Parameter()));
    // All eight slots exist before any thread starts, so each thread writes its own element
    // without a lock and the vector never reallocates under them.
    std::vector<std::vector<double>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        // The slot number is captured by value because the loop goes on changing t; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                // Each round overwrites the one before, so the values compared at the end are
                // those of the fifth request.
                got[t] = values(plugin().getIndicator("AGG_MEAN", ref, Parameter()));
            }
        });
    }
    // All threads must be finished before their results are read, and a std::thread destroyed
    // while still joinable would end the program.
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_TRUE(near(g, expected));
}

}  // namespace
}  // namespace cp_test
