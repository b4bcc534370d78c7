// The account: which deep links complete a browser sign-in.
#include "app/account/account.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::app::account {
namespace {

TEST(BrowserSignIn, OnlyCompletionLinksOfOurSchemes) {
    const std::vector<std::string> schemes{"pellumbrax", "vostrel", "zembrook"};
    struct Case {
        const char* link;
        std::optional<BrowserSignIn> expected;
    };
    const Case cases[] = {
        {"pellumbrax://account/complete?code=c1&state=s1", BrowserSignIn{"c1", "s1"}},
        {"zembrook://account/complete?state=s%202&code=c+2", BrowserSignIn{"c 2", "s 2"}},
        {"vostrel://account/complete?code=c&state=s&code=other", BrowserSignIn{"c", "s"}},
        {"pellumbrax://account/complete?code=c", std::nullopt},
        {"pellumbrax://account/complete?code=&state=s", std::nullopt},
        {"pellumbrax://account/other?code=c&state=s", std::nullopt},
        {"pellumbrax://profile/complete?code=c&state=s", std::nullopt},
        {"https://account/complete?code=c&state=s", std::nullopt},
        {"not a link", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_sign_in_of(c.link, schemes), c.expected) << c.link;
}

}  // namespace
}  // namespace pellumbrax::app::account
