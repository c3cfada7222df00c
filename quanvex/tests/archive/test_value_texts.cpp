// The value texts of the archives: result values ("%f", "nan", "+inf",
// "-inf", read as std::stod reads), double parameters (boost's lexical-cast
// texts), and both independent of the process locale.
#include "quanvex/serialization/ValueText.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <locale>
#include <random>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <string>

using namespace qvx::serialization;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// The sign bit is clear here and set in -kNaN. Result texts drop that sign, while parameter texts
// keep it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string printfText(const char* fmt, double v) {
    // The longest "%f" text of a double has a sign, 309 digits, a point and 6 decimals, 317
    // characters in all, so nothing is cut off.
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

// Comparing bytes tells -0.0 from 0.0, which == does not, and lets a NaN match an identical NaN.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

}  // namespace

TEST(ResultValueText, WritesSixDecimalsAndTheSpecialSpellings) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{1.5, "1.500000"},
                 {-0.25, "-0.250000"},
                 {2.0000004, "2.000000"},
                 {-0.0, "-0.000000"},
                 {1e-7, "0.000000"},
                 {-1e-7, "-0.000000"},
                 {123456789.125, "123456789.125000"},
                 {0.0000005, "0.000000"},
                 {kNaN, "nan"},
                 {-kNaN, "nan"},
                 {kInf, "+inf"},
                 {-kInf, "-inf"}};
    // Rounding keeps the sign, so -1e-7 gives "-0.000000"; 0.0000005 gives zeros because the
    // nearest double lies just below the halfway point.
    for (const auto& c : cases) EXPECT_EQ(resultValueText(c.v), c.text) << c.v;
    // Any finite value: exactly printf's "%f" in the C locale.
    std::mt19937_64 rng(7);
    // The exponent runs from -40 to 39, so the values reach from ones that round to zero up to
    // about 5.5e11. The fixed seed makes a failure repeatable.
    for (int i = 0; i < 2000; ++i) {
        const double v =
            std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), int(rng() % 80) - 40);
        ASSERT_EQ(resultValueText(v), printfText("%f", v)) << v;
    }
    // This text has 301 digits before the point, far beyond the random range above.
    EXPECT_EQ(resultValueText(1e300), printfText("%f", 1e300));
}

TEST(ResultValueText, ReadsTheSpellingsAndWhatStodReads) {
    EXPECT_EQ(resultValueFromText("+inf"), kInf);
    EXPECT_EQ(resultValueFromText("-inf"), -kInf);
    const double nan = resultValueFromText("nan");
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_FALSE(std::signbit(nan));
    EXPECT_EQ(resultValueFromText("1.500000"), 1.5);
    EXPECT_EQ(resultValueFromText("0.000000"), 0.0);
    // The sign bit is tested because -0.0 == 0.0 would hide a lost sign.
    EXPECT_TRUE(std::signbit(resultValueFromText("-0.000000")));
    EXPECT_EQ(resultValueFromText(" 2.5"), 2.5);
    // As with std::stod, reading stops at the first character that cannot belong to the number;
    // parameter texts refuse such leftovers.
    EXPECT_EQ(resultValueFromText("2.5abc"), 2.5);
    EXPECT_EQ(resultValueFromText("1e3"), 1000.0);
    // Hexadecimal form: 1 times 2 to the power 3.
    EXPECT_EQ(resultValueFromText("0x1p3"), 8.0);
    EXPECT_EQ(resultValueFromText("infinity"), kInf);
    EXPECT_THROW(resultValueFromText("abc"), std::invalid_argument);
    EXPECT_THROW(resultValueFromText(""), std::invalid_argument);
    EXPECT_THROW(resultValueFromText("1e999"), std::out_of_range);
    // Finite values come back as the multiple of 0.000001 that "%f" chose.
    for (double v : {3.1415926535, -2.7182818, 1e6 + 0.1234567}) {
        // The round trip is lossy by design of the format: 3.1415926535 is written as "3.141593"
        // and comes back as 3.141593.
        EXPECT_EQ(resultValueFromText(resultValueText(v)), std::stod(printfText("%f", v)));
    }
}

TEST(ParamDoubleText, IsBoostsLexicalCastText) {
    // Seventeen significant digits are enough to bring back every finite double exactly, which six
    // decimals are not.
    EXPECT_EQ(paramDoubleText(0.1), "0.10000000000000001");
    EXPECT_EQ(paramDoubleText(1.0), "1");
    EXPECT_EQ(paramDoubleText(1e21), "1e+21");
    EXPECT_EQ(paramDoubleText(1.5), "1.5");
    EXPECT_EQ(paramDoubleText(kNaN), "nan");
    EXPECT_EQ(paramDoubleText(-kNaN), "-nan");
    // No plus sign here, unlike the "+inf" of result values.
    EXPECT_EQ(paramDoubleText(kInf), "inf");
    EXPECT_EQ(paramDoubleText(-kInf), "-inf");
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        // Random bits reach every range of exponents, tiny and huge, which a uniform distribution
        // would hardly touch.
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof(v));
        // The text of a NaN does not carry its payload bits, so the bit comparison below would
        // fail for it.
        if (std::isnan(v)) continue;
        const std::string text = paramDoubleText(v);
        ASSERT_EQ(text, boost::lexical_cast<std::string>(v));
        ASSERT_TRUE(sameBits(paramDoubleFromText(text), v)) << text;
    }
}

TEST(ParamDoubleText, ReadsWhatLexicalCastReads) {
    const char* texts[] = {"1.5",   "-nan",   "nan",  "NaN(123)", "inf", "-INF", "Infinity",
                           "+1e5",  "1e-320", "0",    "-0",       ".5",  "5.",   "1e",
                           "1e+",   "1.5-",   " 1.5", "1.5 ",     "",    "abc",  "nan(",
                           "infin", "1,5",    "0x10", "1e400",    "--1", "+-1",  "1E5"};
    for (const char* t : texts) {
        double expected = 0;
        bool ok = true;
        try {
            // Boost itself supplies the expected outcome for each text, value or refusal, so the
            // list needs no hand-written answers.
            expected = boost::lexical_cast<double>(std::string(t));
        } catch (const boost::bad_lexical_cast&) {
            ok = false;
        }
        if (ok) {
            double got = paramDoubleFromText(t);
            // For NaN results only the sign has to agree; other values must match bit for bit,
            // including -0.
            EXPECT_TRUE(sameBits(got, expected) || (std::isnan(got) && std::isnan(expected) &&
                                                    std::signbit(got) == std::signbit(expected)))
                << t;
        } else {
            EXPECT_THROW(paramDoubleFromText(t), boost::bad_lexical_cast) << t;
        }
    }
}

// Under a locale whose decimal point is ',' (made with localedef in a
// temporary folder), every text keeps its '.' and reads back.
TEST(ValueTexts, DoNotDependOnTheProcessLocale) {
    namespace fs = std::filesystem;
    const fs::path src = "/usr/share/i18n/locales/de_DE";
    if (!fs::exists(src) || std::system("command -v localedef >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no localedef or de_DE locale source";
    }
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("qvx_locale_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    // A nonzero status alone is not taken as failure, since localedef can report warnings and
    // still write the locale.
    if (std::system(cmd.c_str()) != 0 && !fs::exists(dir / "de_DE.UTF-8")) {
        fs::remove_all(dir);
        GTEST_SKIP() << "localedef failed";
    }
    // glibc looks for locales in LOCPATH, so it must be set before setlocale is called.
    setenv("LOCPATH", dir.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // glibc keeps a few bytes of a locale found through LOCPATH for good.
    __lsan_disable();
#endif
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // setlocale governs the C functions such as snprintf and strtod, while the global std::locale
    // governs newly made C++ streams; both are switched so that neither route goes untested.
    const std::locale old = std::locale::global(std::locale("de_DE.UTF-8"));
    // The process now writes and reads ',' itself.
    EXPECT_EQ(printfText("%f", 1.5), "1,500000");

    EXPECT_EQ(resultValueText(1.5), "1.500000");
    EXPECT_EQ(resultValueText(-1234567.25), "-1234567.250000");
    EXPECT_EQ(resultValueFromText("1.500000"), 1.5);
    EXPECT_EQ(paramDoubleText(0.1), "0.10000000000000001");
    // Seven digits before the point would also reveal digit grouping, which this locale does with
    // '.'.
    EXPECT_EQ(paramDoubleText(1234567.5), "1234567.5");
    EXPECT_EQ(paramDoubleFromText("0.10000000000000001"), 0.1);
    EXPECT_EQ(paramDoubleFromText("1234567.5"), 1234567.5);
    EXPECT_THROW(paramDoubleFromText("1,5"), boost::bad_lexical_cast);

    std::locale::global(old);
    // Later tests in this process compare with printfText and need the '.' of the C locale again.
    std::setlocale(LC_ALL, "C");
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    unsetenv("LOCPATH");
    fs::remove_all(dir);
}
