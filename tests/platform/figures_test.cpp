// Figures as text: the same digits whatever the process's locale (a Russian desktop's makes
// printf write "1800,5", which a valve program or a store cannot read back), and the Russian
// reader's form built on them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/figures.h"
#include "support/translated_locale.h"

namespace qvt {
namespace {

TEST(Figures, TheSameDigitsUnderARussianLocale) {
    test::TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    // The locale is in force: the C library writes a decimal comma.
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 1800.5);
    ASSERT_EQ(std::string(printed), "1800,5");

    struct Case {
        std::string got, expected;
    };
    for (const Case& c : std::vector<Case>{
             {fixed_figure(1800.5, 1), "1800.5"},
             {fixed_figure(-0.001, 2), "0.00"},
             {fixed_figure(2.0 / 3, 3), "0.667"},
             {signed_figure(0.8123, 3), "+0.812"},
             {signed_figure(-1.7, 2), "-1.70"},
             {signed_figure(0.0001, 2), "0.00"},
             {shortest_figure(1800.5), "1800.5"},
             {shortest_figure(1200), "1200"},
             {shortest_figure(0.1), "0.1"},
             {trimmed_figure(312.5, 3), "312.5"},
             {trimmed_figure(1200.0004, 3), "1200"},
             {trimmed_figure(-0.0001, 3), "0"},
             {russian_figure("-1.70"), "\u22121,70"},
             {russian_figure("+0.812"), "+0,812"},
             {russian_figure("1800.5 (-2.5)"), "1800,5 (\u22122,5)"},
             {russian_figure("COM5-1"), "COM5-1"},
         }) {
        EXPECT_EQ(c.got, c.expected);
    }
}

}  // namespace
}  // namespace qvt
