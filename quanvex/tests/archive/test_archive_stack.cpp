// The stack an archive nested to the bound takes: saving and loading a chain
// of MA nodes whose deepest pointer lies at the bound, in every kind, on a
// thread of the smallest stack the bound is made for (kIndicatorArchiveStack),
// and the stack each level takes, measured on a painted stack.
#include "archive_test_util.h"
#include "stack_probe.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/testing/MarketFixture.h"

#include <gtest/gtest.h>

#include <iostream>

namespace qvx_test {
namespace {

using namespace qvx;
namespace qs = qvx::serialization;

// MA(MA(...MA(CLOSE())...)) with n MA nodes on K data: the handle's pointer
// is at depth 1, CLOSE at n + 1 and its null children at n + 2.
Indicator maChain(size_t n, const KData& k) {
    Indicator x = CLOSE();
    for (size_t i = 0; i < n; ++i) x = MA(x, 2);
    return x(k);
}

struct StackUse {
    size_t save = 0, load = 0;
};

StackUse stackOf(ArchiveKind kind, const Indicator& tree, size_t stack) {
    StackUse use;
    std::string data;
    use.save = stackUsedBy(stack, [&] { data = saveArchive(kind, tree); });
    use.load = stackUsedBy(stack, [&] {
        Indicator got;
        loadArchive(kind, data, got);
        if (got.formula() != tree.formula()) throw std::runtime_error("another tree came back");
    });
    return use;
}

TEST(ArchiveStack, TheBoundHoldsOnTheSmallestStackItIsMadeFor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The bound is made for optimised builds: the sanitizers' unoptimised
    // frames take several times the stack.
    GTEST_SKIP() << "an unoptimised sanitizer build";
#endif
    const MarketFixture m = MarketFixture::build({1, Datetime(2024, 1, 2), 5});
    const KData k = m.stocks()[0].getKData(KQueryByIndex(0));
    const size_t deepest = qs::kMaxIndicatorNesting - 2;
    const Indicator shallow = maChain(100, k), deep = maChain(deepest, k);
    ASSERT_THROW(saveArchive(ArchiveKind::Text, Indicator(MA(deep, 2))), qvx::exception);
    for (ArchiveKind kind : allKinds()) {
        SCOPED_TRACE(kindName(kind));
        // Measured on a stack that holds them whatever they take...
        const StackUse a = stackOf(kind, shallow, size_t(64) << 20);
        const StackUse b = stackOf(kind, deep, size_t(64) << 20);
        const double levels = double(deepest - 100);
        std::cout << kindName(kind) << ": " << deepest + 2 << " levels take " << b.save / 1024
                  << " KiB to save and " << b.load / 1024 << " KiB to load; a level "
                  << (b.save - a.save) / levels << " and " << (b.load - a.load) / levels
                  << " bytes\n";
        EXPECT_LE(b.save, qs::kIndicatorArchiveStack);
        EXPECT_LE(b.load, qs::kIndicatorArchiveStack);
        // ...and run on the smallest one (an overflow would end the program).
        stackOf(kind, deep, qs::kIndicatorArchiveStack);
    }
}

}  // namespace
}  // namespace qvx_test
