// Progress reports, user text limits and the system locales.
#include "app/progress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/language.hpp"
#include "app/prompt.hpp"

namespace pellumbrax::app {
namespace {

using ::testing::ElementsAre;

struct Sent {
    std::vector<std::string> messages;
    runtime::Channel channel{1, [this](std::string m) { messages.push_back(std::move(m)); }};
};

Progress reporter(const runtime::Channel& channel, uint8_t lo = 0, uint8_t hi = 100) {
    Progress p;
    p.channel = &channel;
    p.lo = lo;
    p.hi = hi;
    return p;
}

TEST(Progress, SendsOnlyForwardAndChangedReports) {
    Sent sent;
    Progress p = reporter(sent.channel);
    p.update(0, "");
    p.update(0, "start");
    p.update(50, "A");
    p.update(40, "B");
    p.update(50, "A");
    p.update(50, "B");
    p.update(60, "B");
    EXPECT_THAT(sent.messages, ElementsAre(R"({"percent":0,"message":"start","cards":0,"files":0})",
                                           R"({"percent":50,"message":"A","cards":0,"files":0})",
                                           R"({"percent":50,"message":"B","cards":0,"files":0})",
                                           R"({"percent":60,"message":"B","cards":0,"files":0})"));
}

TEST(Progress, MapsThePhaseOntoItsRange) {
    Sent sent;
    Progress late = reporter(sent.channel, 40, 100);
    late.update(33, "a");
    late.update(50, "a");
    late.update(100, "a");
    Progress early = reporter(sent.channel, 0, 40);
    early.update(99, "b");
    EXPECT_THAT(sent.messages, ElementsAre(R"({"percent":59,"message":"a","cards":0,"files":0})",
                                           R"({"percent":70,"message":"a","cards":0,"files":0})",
                                           R"({"percent":100,"message":"a","cards":0,"files":0})",
                                           R"({"percent":39,"message":"b","cards":0,"files":0})"));
}

TEST(Progress, CountsKeepPercentAndMessage) {
    Sent sent;
    Progress p = reporter(sent.channel);
    p.update(10, "M");
    p.counts(3, 0);
    p.counts(3, 0);
    EXPECT_THAT(sent.messages, ElementsAre(R"({"percent":10,"message":"M","cards":0,"files":0})",
                                           R"({"percent":10,"message":"M","cards":3,"files":0})"));
}

TEST(UserText, LimitAndBlanks) {
    EXPECT_EQ(user_text(std::nullopt), std::nullopt);
    EXPECT_EQ(user_text(std::string(262'144, ' ')), std::nullopt);
    EXPECT_THROW(user_text(std::string(262'145, ' ')), Error);
    EXPECT_EQ(user_text(" \t\n\u00a0"), std::nullopt);
    EXPECT_EQ(user_text(" a "), " a ");
}

TEST(Language, SystemLocales) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    EXPECT_TRUE(system_locales().empty());
    setenv("LANGUAGE", "de_DE:en_US", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("LC_ALL", "", 1);
    setenv("LC_MESSAGES", "ru_RU@latin", 1);
    EXPECT_THAT(system_locales(), ElementsAre("de-DE", "en-US", "ru-RU"));
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    EXPECT_EQ(english_name(Language::ru), "Russian");
    EXPECT_EQ(english_name(Language::en), "English");
    EXPECT_EQ(json::from_text<Language>(R"({"en":null})"), Language::en);
}

}  // namespace
}  // namespace pellumbrax::app
