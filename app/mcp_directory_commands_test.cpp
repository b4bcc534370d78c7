// Browsing the public MCP directories through the command table against the registry and list
// stand-ins: the registry's requests, the lists' copies in memory and on disk with their
// freshness, entity tags and retry wait, the listing cache, and connecting a shown listing.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "testing/files.hpp"
#include "testing/registries/registries.hpp"
#include "testing/scripted_mcp_server.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::QuietHost;
using command_testing::expect_ok;
using command_testing::expect_error;
namespace fs = std::filesystem;
using nlohmann::json;
using pellumbrax::testing::file_text;

const std::string community_path = "/punkpeye/awesome-mcp-servers/main/README.md";
const std::string remote_path = "/jaw9c/awesome-remote-mcp-servers/main/README.md";

std::string community_list(int count) {
    std::string text = "# Awesome MCP Servers\n\n## Server Implementations\n\n### 📂 File Systems\n\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(1000 + i);
        text +=
            "- [owner" + n + "/files-" + n + "](https://github.com/owner" + n + "/files-" + n + ") - Files " + n + "\n";
    }
    return text;
}

class McpDirectoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_.state = open_state((dir_ / "data").string(), "app.test");
        app_.host = &host_;
        app_.state->services =
            ServiceEndpoints::from_json(json{{"mcp-registry", registry_.url()}, {"mcp-lists", lists_.url()}}.dump());
    }
    void TearDown() override { app_.tasks.shutdown(); }

    Outcome call(std::string name, json args) {
        return dispatch(app_, std::move(name), std::move(args), "main").wait();
    }
    json ok(std::string name, json args) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args) { return expect_error(call(name, std::move(args)), name); }
    json browse(std::string source, std::string query, std::optional<std::string> cursor = std::nullopt,
                bool refresh = false) {
        json args = {{"source", source}, {"query", query}, {"refresh", refresh}};
        if (cursor) args["cursor"] = *cursor;
        return ok("mcp_browse", args);
    }
    fs::path copy(const std::string& source) { return dir_ / ("data/mcp-directory-" + source + ".json"); }

    pellumbrax::testing::TempDir dir_{"pb-mcp-directory"};
    pellumbrax::testing::McpRegistry registry_;
    pellumbrax::testing::StaticFiles lists_;
    QuietHost host_;
    Application app_;
};

TEST_F(McpDirectoryCommands, TheRegistryIsAskedPageByPage) {
    const Outcome short_query = call("mcp_browse", {{"source", "registry"}, {"query", " ab "}, {"refresh", false}});
    EXPECT_EQ(short_query.body, R"({"items":[],"nextCursor":null,"checkedAt":0,"cached":false})");
    EXPECT_TRUE(registry_.requests().empty());

    for (int i = 0; i < 30; ++i)
        registry_.add(
            {{"server", {{"name", "io.github.git/hub-" + std::to_string(100 + i)}, {"description", "git hub tools"}}}});
    const json first = browse("registry", "git hub");
    EXPECT_EQ(registry_.targets().back(), "GET /v0.1/servers?version=latest&limit=24&search=git+hub");
    EXPECT_EQ(first["items"].size(), 24u);
    EXPECT_EQ(first["nextCursor"], "24");
    EXPECT_EQ(first["cached"], false);
    EXPECT_GT(first["checkedAt"].get<std::uint64_t>(), 1'700'000'000'000u);
    EXPECT_EQ(first["items"][0]["id"], "registry:io.github.git/hub-100");
    EXPECT_EQ(first["items"][0]["url"], registry_.url("/v0.1/servers/io.github.git%2Fhub-100/versions/latest"));
    const json second = browse("registry", "", "24");
    EXPECT_EQ(registry_.targets().back(), "GET /v0.1/servers?version=latest&limit=24&cursor=24");
    EXPECT_EQ(second["items"].size(), 6u);
    EXPECT_EQ(second["nextCursor"], nullptr);

    EXPECT_EQ(error("mcp_browse", {{"source", "registry"}, {"query", std::string(121, 'q')}, {"refresh", false}}),
              "Некорректный запрос к каталогу MCP");
    std::string cyrillic;
    for (int i = 0; i < 120; ++i) cyrillic += "ж";
    browse("registry", "  " + cyrillic + "  ");
    EXPECT_EQ(error("mcp_browse",
                    {{"source", "registry"}, {"query", ""}, {"cursor", std::string(2049, 'c')}, {"refresh", false}}),
              "Некорректный запрос к каталогу MCP");
    EXPECT_EQ(error("mcp_browse", {{"source", "Registry"}, {"query", ""}, {"refresh", false}}),
              "invalid args `source` for command `mcp_browse`: unknown variant `Registry`, expected one of "
              "`registry`, `community`, `remote`");
}

TEST_F(McpDirectoryCommands, AListIsDownloadedOnceInTenMinutesAndPagedFromItsCopy) {
    lists_.put(community_path, community_list(30));
    const json first = browse("community", "");
    EXPECT_EQ(first["items"].size(), 24u);
    EXPECT_EQ(first["items"][0]["title"], "files-1000");
    EXPECT_EQ(first["items"][0]["category"], "📂 File Systems");
    EXPECT_EQ(first["nextCursor"], "24");
    EXPECT_EQ(first["cached"], false);
    const json again = browse("community", "");
    EXPECT_EQ(again, first);
    EXPECT_EQ(lists_.requests().size(), 1u);
    const json last = browse("community", "", "+24");
    EXPECT_EQ(last["items"].size(), 6u);
    EXPECT_EQ(last["nextCursor"], nullptr);
    EXPECT_EQ(lists_.requests().size(), 1u);
    EXPECT_EQ(error("mcp_browse", {{"source", "community"}, {"query", ""}, {"cursor", "-1"}, {"refresh", false}}),
              "invalid digit found in string");

    // The copy on disk: compact, with the entity tag the list came with.
    const json stored = json::parse(file_text(copy("community")));
    EXPECT_EQ(stored["etag"], lists_.etag(community_path));
    EXPECT_EQ(stored["checked_at"], first["checkedAt"]);
    EXPECT_EQ(stored["items"].size(), 30u);
    EXPECT_EQ(file_text(copy("community")).find('\n'), std::string::npos);
}

TEST_F(McpDirectoryCommands, AStaleCopyIsConfirmedByItsEntityTag) {
    lists_.put(community_path, community_list(3));
    browse("community", "");  // makes the copy on disk
    json stored = json::parse(file_text(copy("community")));
    stored["checked_at"] = 1000;  // long ago
    pellumbrax::testing::put_file(copy("community"), stored.dump());
    // A fresh program reads the copy and asks whether the list changed.
    app_.tasks.shutdown();
    app_.state.reset();
    Application restarted;
    restarted.state = open_state((dir_ / "data").string(), "app.test");
    restarted.host = &host_;
    restarted.state->services =
        ServiceEndpoints::from_json(json{{"mcp-registry", registry_.url()}, {"mcp-lists", lists_.url()}}.dump());
    const Outcome o =
        dispatch(restarted, "mcp_browse", {{"source", "community"}, {"query", "files"}, {"refresh", false}}, "main")
            .wait();
    ASSERT_TRUE(o.ok) << o.body;
    const json page = json::parse(o.body);
    EXPECT_EQ(lists_.if_none_match().back(), lists_.etag(community_path));
    EXPECT_EQ(page["cached"], false);
    EXPECT_GT(page["checkedAt"].get<std::uint64_t>(), 1000u);
    const json rewritten = json::parse(file_text(copy("community")));
    EXPECT_EQ(rewritten["checked_at"], page["checkedAt"]);
    EXPECT_EQ(rewritten["items"], stored["items"]);
    EXPECT_EQ(rewritten["etag"], stored["etag"]);
    restarted.tasks.shutdown();
}

TEST_F(McpDirectoryCommands, AFailedDownloadUsesTheCopyAndWaitsAMinute) {
    // No list at all: the call fails with the cause, and a retry within a minute without it.
    const std::string failed = error("mcp_browse", {{"source", "remote"}, {"query", ""}, {"refresh", false}});
    EXPECT_EQ(failed, "Не удалось обновить каталог MCP: HTTP status client error (404 Not Found)");
    EXPECT_EQ(error("mcp_browse", {{"source", "remote"}, {"query", ""}, {"refresh", false}}),
              "Не удалось обновить каталог MCP");
    EXPECT_EQ(lists_.requests().size(), 1u);
    // Asked to refresh, it tries again at once.
    lists_.put(
        remote_path,
        "## Servers\n### Remote\n- [Open](https://open.example.com) `https://mcp.open.example.com/sse` - open\n");
    const json page = browse("remote", "", std::nullopt, true);
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["endpoints"][0]["transport"], "sse");

    // A list that yields nothing is a failed download: the copy stays, shown as cached once old.
    lists_.put(remote_path, "## Servers\nnothing here\n");
    const json kept = browse("remote", "", std::nullopt, true);
    EXPECT_EQ(kept["items"], page["items"]);
    EXPECT_EQ(kept["cached"], true);
    const std::size_t seen = lists_.requests().size();
    browse("remote", "");
    EXPECT_EQ(lists_.requests().size(), seen);

    // Only a shown listing connects, and only through a streamable-HTTP endpoint.
    EXPECT_EQ(error("mcp_connect_listing", {{"listingId", "remote:nope"}, {"endpoint", "https://x.example.com"}}),
              "Обновите результаты поиска MCP");
    EXPECT_EQ(error("mcp_connect_listing",
                    {{"listingId", page["items"][0]["id"]}, {"endpoint", "https://mcp.open.example.com/sse"}}),
              "Для этого MCP-сервера нужна отдельная настройка");
    EXPECT_EQ(ok("mcp_servers", json::object()), json::array());
}

TEST_F(McpDirectoryCommands, TheListingCacheKeepsTheLatest1600) {
    for (int i = 0; i < 1601; ++i)
        registry_.add({{"server", {{"name", "io.example/s" + std::to_string(10000 + i)}, {"description", "d"}}}});
    std::optional<std::string> cursor;
    std::vector<std::string> ids;
    do {
        const json page = browse("registry", "", cursor);
        for (const json& item : page["items"]) ids.push_back(item["id"]);
        cursor = page["nextCursor"].is_null() ? std::nullopt : std::optional<std::string>(page["nextCursor"]);
    } while (cursor);
    ASSERT_EQ(ids.size(), 1601u);
    // The first one shown has left the cache; the last is still there (and has no endpoint).
    EXPECT_EQ(error("mcp_connect_listing", {{"listingId", ids.front()}, {"endpoint", "https://a.example.com/mcp"}}),
              "Обновите результаты поиска MCP");
    EXPECT_EQ(error("mcp_connect_listing", {{"listingId", ids.back()}, {"endpoint", "https://a.example.com/mcp"}}),
              "Для этого MCP-сервера нужна отдельная настройка");
    // Shown again, the first comes back.
    browse("registry", "");
    EXPECT_EQ(error("mcp_connect_listing", {{"listingId", ids.front()}, {"endpoint", "https://a.example.com/mcp"}}),
              "Для этого MCP-сервера нужна отдельная настройка");
}

TEST_F(McpDirectoryCommands, ASourceReadsAsAOneKeyObjectToo) {
    lists_.put(community_path, community_list(2));
    const Outcome o =
        call("mcp_browse", {{"source", {{"community", nullptr}}}, {"query", "files-1001"}, {"refresh", false}});
    ASSERT_TRUE(o.ok) << o.body;
    EXPECT_EQ(json::parse(o.body)["items"][0]["name"], "owner1001/files-1001");
    const std::string refused = "invalid args `source` for command `mcp_browse`: ";
    const struct {
        json source;
        std::string message;
    } cases[] = {
        {3, "invalid type: integer `3`, expected string or map"},
        {json::array({"community"}), "invalid type: sequence, expected string or map"},
        {json::object(), "invalid value: map, expected map with a single key"},
        {{{"community", nullptr}, {"remote", nullptr}}, "invalid value: map, expected map with a single key"},
        {{{"a", nullptr}, {"community", nullptr}}, "invalid value: map, expected map with a single key"},
        {{{"a", nullptr}}, "unknown variant `a`, expected one of `registry`, `community`, `remote`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error("mcp_browse", {{"source", c.source}, {"query", ""}, {"refresh", false}}), refused + c.message)
            << c.source.dump();
}

TEST_F(McpDirectoryCommands, AListedEndpointConnectsAndKeepsOneServerPerAddress) {
    // The listed server answers at the list stand-in's address, where the seam sends its endpoint.
    pellumbrax::testing::ScriptedMcpServer listed;
    for (const char* path : {"/one/mcp", "/two/mcp"})
        lists_.route(path, [&](const httplib::Request& q, httplib::Response& r) { listed.answer(q, r); });
    lists_.put(remote_path, "## Servers\n### Remote\n- [Docs Helper](https://docs.example.com) "
                            "`https://mcp.docs.example.com/one/mcp` `https://mcp.docs.example.com/two/mcp` - docs\n");
    const std::string listing = browse("remote", "")["items"][0]["id"];
    auto connect = [&](const std::string& endpoint) {
        return ok("mcp_connect_listing", {{"listingId", listing}, {"endpoint", endpoint}});
    };
    const json first = connect("https://mcp.docs.example.com/one/mcp");
    EXPECT_EQ(first["tools"], json::array({"look"}));
    const json made = {{"id", first["serverId"]}, {"name", "Docs Helper"},         {"transport", "http"},
                       {"address", lists_.url("/one/mcp")}, {"catalogId", listing}, {"endpoint", lists_.url("/one/mcp")}};
    EXPECT_EQ(first["servers"], json::array({made}));

    // Again: the server at that address is connected and saved as it is.
    const json again = connect("https://mcp.docs.example.com/one/mcp");
    EXPECT_EQ(again["serverId"], first["serverId"]);
    EXPECT_EQ(again["servers"], first["servers"]);

    // Through the listing's other endpoint: the server made from the listing keeps its id and
    // place and moves to the new address.
    const json moved = connect("https://mcp.docs.example.com/two/mcp");
    EXPECT_EQ(moved["serverId"], first["serverId"]);
    json there = made;
    there["address"] = there["endpoint"] = lists_.url("/two/mcp");
    EXPECT_EQ(moved["servers"], json::array({there}));

    // A server added by hand at an address is the one a listing's endpoint connects, unchanged.
    const json mine = ok("mcp_add", {{"input", {{"name", "Mine"}, {"transport", {{"type", "http"}, {"url", lists_.url("/one/mcp")}}}}}});
    const json taken = connect("https://mcp.docs.example.com/one/mcp");
    EXPECT_EQ(taken["serverId"], mine[1]["id"]);
    EXPECT_EQ(taken["servers"], mine);
    EXPECT_EQ(mine[1]["catalogId"], nullptr);
}

TEST_F(McpDirectoryCommands, BodiesAreReadUpToSixMebibytes) {
    const std::size_t limit = mcp::directory::body_limit;
    lists_.put("/exact", std::string(limit, 'x'));
    lists_.put("/over", std::string(limit + 1, 'x'));
    const http::Client& client = app_.state->mcp_registry.client();
    EXPECT_EQ(mcp::directory::fetch(client, lists_.url("/exact"), std::nullopt).body.size(), limit);
    try {
        mcp::directory::fetch(client, lists_.url("/over"), std::nullopt);
        ADD_FAILURE() << "a body over the limit was read";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Ответ каталога MCP слишком велик");
    }
}

}  // namespace
}  // namespace pellumbrax::app
