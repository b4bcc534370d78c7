#include "core/store/preferences.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/store/store_test_fixture.hpp"

namespace pellumbrax::store {
namespace {

using namespace testing_support;

class PreferencesTest : public StoreFixture {
protected:
    void store_text(const std::string& table, const std::string& text) {
        Connection db = store().connection();
        db.prepare("INSERT OR REPLACE INTO " + table + "(id, value) VALUES(1, ?1)").bind(1, text).run();
    }
};

TEST_F(PreferencesTest, AFreshDatabaseReadsTheDefaultsAndWritesNothing) {
    Preferences p = store().preferences();
    EXPECT_EQ(p.provider, "chatgpt");
    EXPECT_EQ(p.model, "gpt-6.2-sol");
    EXPECT_EQ(p.effort, ai::ReasoningEffort::medium);
    EXPECT_EQ(p.syncUrl, "");
    EXPECT_FALSE(p.lastProject);
    EXPECT_EQ(store().tool_access(), ToolAccess::ask);
    EXPECT_EQ(integer("SELECT count(*) FROM settings"), 0);
    EXPECT_EQ(integer("SELECT count(*) FROM device_tool_access"), 0);
}

TEST_F(PreferencesTest, SavingWritesTheFiveKeysInOrder) {
    store().save_preferences(Preferences{"openai", "m", ai::ReasoningEffort::xhigh, "https://s", std::nullopt});
    EXPECT_EQ(texts("SELECT value FROM settings")[0],
              R"({"provider":"openai","model":"m","effort":"xhigh","syncUrl":"https://s","lastProject":null})");
    store().save_preferences(Preferences{"a", "b", ai::ReasoningEffort::none, "", "p1"});
    EXPECT_EQ(texts("SELECT value FROM settings")[0],
              R"({"provider":"a","model":"b","effort":"none","syncUrl":"","lastProject":"p1"})");
    EXPECT_EQ(store().preferences(), (Preferences{"a", "b", ai::ReasoningEffort::none, "", "p1"}));
}

// Two writers of different fields at once (a route saved without the write lock while a model is
// chosen under it): the second waits for the first to commit and changes what it wrote.
TEST_F(PreferencesTest, RacingWritersOfDifferentFieldsBothKeepTheirChange) {
    store().save_preferences(Preferences{"openai", "m0", ai::ReasoningEffort::low, "u", std::nullopt});
    std::promise<void> first_read;
    std::thread first([&] {
        store().update_preferences([&](Preferences& p) {
            first_read.set_value();
            // Long enough for the other writer to reach its own read if nothing held it back.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            p.model = "m1";
        });
    });
    if (first_read.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        first.join();
        FAIL() << "timed out waiting for the first writer's read";
    }
    const Preferences second = store().update_preferences([](Preferences& p) { p.lastProject = "p1"; });
    first.join();
    EXPECT_EQ(second.model, "m1");
    EXPECT_EQ(store().preferences(), (Preferences{"openai", "m1", ai::ReasoningEffort::low, "u", "p1"}));

    // Many changes each way, interleaved as they come.
    std::thread models([&] {
        for (int i = 0; i < 40; ++i)
            store().update_preferences([i](Preferences& p) { p.model = "model-" + std::to_string(i); });
    });
    for (int i = 0; i < 40; ++i)
        store().update_preferences([i](Preferences& p) { p.lastProject = "project-" + std::to_string(i); });
    models.join();
    EXPECT_EQ(store().preferences(), (Preferences{"openai", "model-39", ai::ReasoningEffort::low, "u", "project-39"}));
}

TEST_F(PreferencesTest, AnUpdateThatChangesNothingWritesNothing) {
    EXPECT_EQ(store().update_preferences([](Preferences&) {}), Preferences{});
    EXPECT_EQ(integer("SELECT count(*) FROM settings"), 0);
    store().update_preferences([](Preferences& p) { p.syncUrl = "https://s/"; });
    EXPECT_EQ(
        texts("SELECT value FROM settings")[0],
        R"({"provider":"chatgpt","model":"gpt-6.2-sol","effort":"medium","syncUrl":"https://s/","lastProject":null})");
}

TEST_F(PreferencesTest, ReadingStoredPreferences) {
    struct Case {
        const char* stored;
        const char* error;  // nullptr: reads as `expected`
        Preferences expected;
    };
    const Case cases[] = {
        {R"({"provider":"codex","model":"gpt-x","effort":"high","syncUrl":"u","lastProject":"p"})", nullptr,
         {"chatgpt", "gpt-6.2-sol", ai::ReasoningEffort::high, "u", "p"}},
        {R"({"provider":"Codex","model":"gpt-x","syncUrl":""})", nullptr,
         {"Codex", "gpt-x", ai::ReasoningEffort::medium, "", std::nullopt}},
        {R"({"provider":"a","model":"b","effort":"ultra","syncUrl":"","lastProject":null,"future":1})", nullptr,
         {"a", "b", ai::ReasoningEffort::ultra, "", std::nullopt}},
        {R"({"provider":"a","model":"b","effort":"Ultra","syncUrl":""})",
         "unknown variant `Ultra`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, "
         "`ultra`, `persistent` at line 1 column 44",
         {}},
        {R"({"provider":"a","model":"b"})", "missing field `syncUrl` at line 1 column 28", {}},
        {R"({"syncUrl":""})", "missing field `provider` at line 1 column 14", {}},
        {R"({"provider":"a","provider":"a","model":"b","syncUrl":""})", "duplicate field `provider` at line 1 column 26", {}},
        {"not json", "expected ident at line 1 column 2", {}},
    };
    for (const auto& c : cases) {
        store_text("settings", c.stored);
        if (c.error) {
            EXPECT_EQ(failure_message([&] { store().preferences(); }), c.error) << c.stored;
        } else {
            EXPECT_EQ(store().preferences(), c.expected) << c.stored;
        }
    }
    // The rewrite is on reading only.
    store_text("settings", R"({"provider":"codex","model":"gpt-x","syncUrl":""})");
    store().preferences();
    EXPECT_EQ(texts("SELECT value FROM settings")[0], R"({"provider":"codex","model":"gpt-x","syncUrl":""})");
}

TEST_F(PreferencesTest, ToolAccessFallsBackToAsk) {
    store().set_tool_access(ToolAccess::builtin);
    EXPECT_EQ(texts("SELECT value FROM device_tool_access")[0], "\"builtin\"");
    const std::pair<const char*, ToolAccess> cases[] = {
        {"\"builtin\"", ToolAccess::builtin}, {"\"sensitive\"", ToolAccess::sensitive}, {"\"ask\"", ToolAccess::ask},
        {"\"Builtin\"", ToolAccess::ask},     {"builtin", ToolAccess::ask},             {"", ToolAccess::ask},
        {"{\"builtin\":null}", ToolAccess::builtin},
    };
    for (const auto& [text, access] : cases) {
        store_text("device_tool_access", text);
        EXPECT_EQ(store().tool_access(), access) << text;
    }
    store().set_tool_access(ToolAccess::ask);
    EXPECT_EQ(texts("SELECT value FROM device_tool_access")[0], "\"ask\"");
}

}  // namespace
}  // namespace pellumbrax::store
