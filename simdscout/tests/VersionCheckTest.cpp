/*
 * Pins down the version gate's matching rule and its message by calling both directly with literal
 * texts, so no interpreter is needed. The runtime text goes first and the build's major.minor
 * second; swapping them would turn the prefix test around.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VersionCheck.h"

using qvx::simdscout::kVersionMismatchFormat;
using qvx::simdscout::versionMatches;

TEST(SimdscoutVersionCheck, AcceptsEveryPatchReleaseOfTheBuildVersion) {
    EXPECT_TRUE(versionMatches("3.11.7 (main, Dec 15 2024, 06:00:00) [GCC 12.2.0]", "3.11"));
    EXPECT_TRUE(versionMatches("3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", "3.11"));
    EXPECT_TRUE(versionMatches("3.11.0rc1", "3.11"));
    // Neither a dot nor the end of the text follows the prefix here, so a matcher that insisted on
    // "3.11." would fail.
    EXPECT_TRUE(versionMatches("3.11+", "3.11"));
    EXPECT_TRUE(versionMatches("3.11", "3.11"));  // nothing after the prefix
}

TEST(SimdscoutVersionCheck, RejectsOtherVersions) {
    EXPECT_FALSE(versionMatches("3.10.12 (main, ...)", "3.11"));
    EXPECT_FALSE(versionMatches("3.12.1 (main, ...)", "3.11"));
    EXPECT_FALSE(versionMatches("2.7.18", "3.11"));
    // The character after "3.11" must not be a digit.
    EXPECT_FALSE(versionMatches("3.110.0", "3.11"));
    EXPECT_FALSE(versionMatches("3.119", "3.11"));
    // A runtime text shorter than the build version.
    EXPECT_FALSE(versionMatches("3.1", "3.11"));
    EXPECT_FALSE(versionMatches("", "3.11"));
    // 3.1 built, 3.11 running: the next character is a digit.
    EXPECT_FALSE(versionMatches("3.11.2", "3.1"));
}

TEST(SimdscoutVersionCheck, IsUsableAtCompileTime) {
    // Needs versionMatches to stay constexpr; a wrong result stops the build instead of failing at
    // run time.
    static_assert(versionMatches("3.11.4", "3.11"));
    static_assert(!versionMatches("3.12.0", "3.11"));
    SUCCEED();
}

TEST(SimdscoutVersionCheck, MismatchMessageNamesBothVersions) {
    char buf[256];
    // The format takes the build version first, then the full runtime text; snprintf would cut a
    // message beyond 255 characters, and the comparison would fail.
    std::snprintf(buf, sizeof buf, kVersionMismatchFormat, "3.11", "3.12.1 (main) [GCC]");
    EXPECT_EQ(std::string(buf),
              "Python version mismatch: module was compiled for Python 3.11, but the "
              "interpreter version is incompatible: 3.12.1 (main) [GCC].");
}
