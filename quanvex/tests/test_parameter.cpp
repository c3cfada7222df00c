// The typed accessors of Parameter: the type of a name's first value stays,
// int and int64_t replace each other, and the messages are exact.
#include "quanvex/Parameter.h"
#include "quanvex/data/KDataDriver.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qvx;

// The second set repeats the same int value, yet the type name moves from int to long, because
// setting an existing int entry stores an int64_t. Both get<int> and get<int64_t> read the entry
// afterwards, so a reader need not know how often it was set.
TEST(Parameter, IntBecomesInt64OnSecondSet) {
    Parameter p;
    p.set("port", 9000);
    EXPECT_EQ(p.type("port"), "int");
    EXPECT_EQ(p.get<int>("port"), 9000);
    p.set("port", 9000);
    EXPECT_EQ(p.type("port"), "long");
    EXPECT_EQ(p.get<int>("port"), 9000);
    EXPECT_EQ(p.get<int64_t>("port"), 9000);
}

TEST(Parameter, IntegerKindsReplaceEachOther) {
    Parameter p;
    p.set("a", 1);
    // 2 to the 40th needs more than 32 bits, so an entry that began as int has to accept a full
    // 64-bit value.
    p.set<int64_t>("a", int64_t(1) << 40);
    EXPECT_EQ(p.type("a"), "long");
    // A plain int set on a long entry does not narrow it again: the value becomes 7 and the type
    // stays long.
    p.set("a", 7);
    EXPECT_EQ(p.type("a"), "long");
    EXPECT_EQ(p.get<int64_t>("a"), 7);

    // The stored value is 4294967301. get<int> neither throws nor clamps on a value outside the
    // int range; it narrows it to 5.
    p.set<int64_t>("b", (int64_t(1) << 32) + 5);
    EXPECT_EQ(p.get<int>("b"), 5);  // the low 32 bits
}

// Every case gets a fresh Parameter holding an int, a string and a bool, makes one set that has to
// throw a std::logic_error with the exact text, and then compares the map with a copy taken before
// the call.
TEST(Parameter, SetFailuresLeaveTheMapUnchanged) {
    struct Case {
        const char* what;
        std::function<void(Parameter&)> set;
        std::string message;
    };
    // The wording depends on the new value: an int offered to a string entry gives "need type int
    // or int64_t", while the other mismatches name the stored type alone.
    const std::vector<Case> cases = {
        {"double on int", [](Parameter& p) { p.set<double>("i", 1.5); },
         "Mismatching type! need type int but value type is double"},
        {"int on string", [](Parameter& p) { p.set("s", 3); },
         "Mismatching type! need type int or int64_t, but value type is int"},
        {"string on int", [](Parameter& p) { p.set<std::string>("i", "x"); },
         "Mismatching type! need type int but value type is std::string"},
        {"moved string on bool", [](Parameter& p) { p.set("b", std::string("x")); },
         "Mismatching type! need type bool but value type is std::string"},
        {"unsupported new type", [](Parameter& p) { p.set<float>("f", 1.0f); },
         "Unsuport Type! input valut type: float"},
        {"widened on string", [](Parameter& p) { p.setWidened("s", 3); },
         "Mismatching type! need type int or int64_t, but value type is int"},
    };
    for (const auto& c : cases) {
        Parameter p;
        p.set("i", 42);
        p.set<std::string>("s", "text");
        p.set<bool>("b", true);
        Parameter before = p;
        try {
            c.set(p);
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // whole test.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        EXPECT_EQ(p, before) << c.what;
        // "f" is the one name used by a case that the setup does not create, so this shows that a
        // rejected new type leaves no empty entry behind.
        EXPECT_FALSE(p.have("f")) << c.what;
    }
}

// The exception type tells the failures apart: std::out_of_range for an absent name,
// std::runtime_error naming the parameter for a wrong type, and boost::bad_any_cast for an int64_t
// read of a double.
TEST(Parameter, GetFailures) {
    Parameter p;
    p.set("i", 1);
    p.set<std::string>("s", "x");
    p.set<double>("d", 2.0);

    try {
        p.get<std::string>("absent");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "out_of_range in Parameter::get : absent");
    }
    try {
        p.get<std::string>("i");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed conversion param: i");
    }
    try {
        p.get<int>("s");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed conversion param: s");
    }
    // The 64-bit read lets the value box's own exception through.
    EXPECT_THROW(p.get<int64_t>("d"), boost::bad_any_cast);
    EXPECT_FALSE(p.have("absent"));  // reads never insert
}

// The check is on the exact type held by the box. long long is refused although int64_t is
// accepted, since int64_t is long here and boost::any treats the two as different types even at
// equal width.
TEST(Parameter, SupportedTypes) {
    EXPECT_TRUE(Parameter::support(boost::any(true)));
    EXPECT_TRUE(Parameter::support(boost::any(int64_t(1))));
    EXPECT_TRUE(Parameter::support(boost::any(Datetime(2020, 1, 1))));
    EXPECT_TRUE(Parameter::support(boost::any(KQuery())));
    EXPECT_TRUE(Parameter::support(boost::any(std::vector<double>{1.0})));
    EXPECT_FALSE(Parameter::support(boost::any(1.0f)));
    EXPECT_FALSE(Parameter::support(boost::any(static_cast<long long>(1))));
}

// A plain set of an int under a new name stores int; setWidened converts at the first store, so no
// second set is needed to reach long.
TEST(Parameter, WidenedStoresInt64EvenForANewName) {
    Parameter p;
    p.setWidened("d", 20200102);
    EXPECT_EQ(p.type("d"), "long");
    EXPECT_EQ(p.get<int>("d"), 20200102);
}

TEST(Parameter, GetParamOrDefault) {
    Parameter own;
    // The name is absent, so the default is returned and also stored, which the next line reads
    // back.
    EXPECT_EQ(getParamOrDefault(own, own, "host", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(own.get<std::string>("host"), "127.0.0.1");

    own.set<std::string>("db", "mine");
    EXPECT_EQ(getParamOrDefault(own, own, "db", "qvx_data"), "mine");

    Parameter bad;
    bad.set("port", 9000);
    // The port exists as an int but is read as a string. That mismatch throws; the default does
    // not stand in for a value of the wrong type.
    EXPECT_THROW(getParamOrDefault(own, bad, "port", "9000"), std::runtime_error);
}
