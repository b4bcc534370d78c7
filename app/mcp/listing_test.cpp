// Listings from the Markdown lists and from registry entries, the address rules, the ranks and
// the order and pages of a list's search.
#include "app/mcp/listing.hpp"

#include <gtest/gtest.h>

#include "app/mcp/directory.hpp"
#include "app/mcp/registry_api.hpp"
#include "platform/crypto/crypto.hpp"

namespace pellumbrax::app::mcp {
namespace {

using Json = nlohmann::json;
namespace pj = pellumbrax::json;
using directory::Source;

std::vector<std::string> names(const std::vector<Listing>& listings) {
    std::vector<std::string> out;
    for (const Listing& l : listings) out.push_back(l.name);
    return out;
}

TEST(ParseReadme, TakesItemsOfServerSectionsUnderAHeading) {
    const std::string text =
        "# Awesome\r\n"
        "- [outside/one](https://github.com/outside/one) - not a server section\n"
        "## Servers\n"
        "- [early/item](https://github.com/early/item) - before any heading\n"
        "### <a name=\"tools\"></a>🔧  Tools\n"
        "- [owner/git-tools](https://github.com/owner/git-tools) 🐍 - Git   helpers\tfor you\n"
        "* [plain](https://example.com/plain/) – en dash description\n"
        "- [again](https://example.com/plain) - same link without the slash\n"
        "- [insecure](http://example.com/x) - http\n"
        "- [nodot](https://intranet/x) - no dot\n"
        "- [lan](https://printer.local/x) - .local\n"
        "- [ip](https://192.168.1.1/x) - address\n"
        "- [user](https://a@example.com/x) - user\n"
        "- [tmpl](https://example.com/{x}) - braces\n"
        "- [paren](https://example.com/a(b)c) - cut at the first parenthesis\n"
        "### Second\n"
        "- [](https://example.com/empty) - empty label\n"
        "- [two](https://example.com/two)\n"
        "## Servers and more\n"
        "- [skipped](https://example.com/skipped)\n"
        "## Server Implementations\n"
        "### Other\n"
        "- [impl/x](https://example.com/impl) - y\n";
    const std::vector<Listing> listings = parse_readme(text, Source::community);
    EXPECT_EQ(names(listings), (std::vector<std::string>{"owner/git-tools", "plain", "paren", "two", "impl/x"}));
    const Listing& git = listings[0];
    EXPECT_EQ(git.id, "community:" + crypto::sha256_hex("https://github.com/owner/git-tools"));
    EXPECT_EQ(git.title, "git-tools");
    EXPECT_EQ(git.description, "Git helpers for you");
    EXPECT_EQ(git.category, "🔧 Tools");
    EXPECT_EQ(git.url, "https://github.com/owner/git-tools");
    EXPECT_EQ(git.repository, "https://github.com/owner/git-tools");
    EXPECT_TRUE(git.endpoints.empty());
    EXPECT_EQ(listings[1].description, "en dash description");
    EXPECT_EQ(listings[1].url, "https://example.com/plain/");
    EXPECT_EQ(listings[2].url, "https://example.com/a(b");
    EXPECT_EQ(listings[3].description, "");
    EXPECT_EQ(listings[3].category, "Second");
    EXPECT_EQ(Json::parse(pj::to_text(git)).contains("icons"), false);
}

TEST(ParseReadme, RemoteItemsNeedBackQuotedEndpoints) {
    const std::string text =
        "## Servers\n"
        "### Remote\n"
        "- [Keyed](https://keyed.example.com) `https://mcp.keyed.example.com/sse/` 🔑 - needs a key\n"
        "- [Open](https://open.example.com) `https://mcp.open.example.com/mcp#x` `http://plain.example.com/mcp` - "
        "open\n"
        "- [None](https://none.example.com) - no endpoint\n"
        "- [Dup](https://dup.example.com) `https://mcp.open.example.com/mcp` - same first endpoint\n";
    const std::vector<Listing> listings = parse_readme(text, Source::remote);
    ASSERT_EQ(names(listings), (std::vector<std::string>{"Keyed", "Open"}));
    ASSERT_EQ(listings[0].endpoints.size(), 1u);
    EXPECT_EQ(pj::to_text(listings[0].endpoints[0]),
              R"({"url":"https://mcp.keyed.example.com/sse/","transport":"sse","needsConfiguration":true})");
    EXPECT_EQ(listings[0].repository, std::nullopt);
    EXPECT_EQ(listings[1].id, "remote:" + crypto::sha256_hex("https://mcp.open.example.com/mcp"));
    EXPECT_EQ(pj::to_text(listings[1].endpoints[0]),
              R"({"url":"https://mcp.open.example.com/mcp","transport":"streamable-http","needsConfiguration":false})");
    EXPECT_TRUE(listings[1].endpoints[0].can_connect());
    EXPECT_FALSE(listings[0].endpoints[0].can_connect());
    EXPECT_FALSE((Endpoint{"https://a.example.com/mcp#f", "streamable-http", false}.can_connect()));
}

TEST(ParseReadme, ItemAddressesAreWhatTheFullParseGives) {
    const std::string links[] = {
        "https://github.com/a/b",       "https://GitHub.com/a/c",      "https://github.com/a/./d",
        "https://github.com/a/../e",    "https://github.com",          "https://example.com./f",
        "https://1.2.3.4/g",            "https://a.0x1f/h",            "https://a.b.123/i",
        "https://xn--nxasmq6b.com/j",   "https://github.com/a%20k",    "https://github.com/a/l#frag",
        "https://github.com/a/m?q=1",   "https://foo.local/n",         "https://github.com/~u/x_y-z.",
        "https://git-hub.com/o/",       "https://github.com:443/p",    "https://github.com//q",
        "https://github.com/a/r/.",     "https://github.com/a\\s",     "https://a..b.com/t",
        "https://github.com/%2e/u",     "https://github.com/a/B/V",    "https://github.com/a/w|x"};
    std::string text = "## Servers\n### Links\n";
    for (const std::string& link : links) text += "- [owner/x](" + link + ") - d\n";
    std::vector<std::string> expected;
    for (const std::string& link : links)
        if (const auto parsed = public_web_url(link)) expected.push_back(parsed->text());
    std::vector<std::string> read;
    for (const Listing& l : parse_readme(text, Source::community)) read.push_back(l.url);
    EXPECT_EQ(read, expected);
}

TEST(CleanText, CollapsesWhiteSpaceAndCutsAtTheLimit) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain words here", "plain words here"}, {" lead", "lead"},           {"trail ", "trail"},
        {"two  spaces", "two spaces"},             {"tab\there", "tab here"},   {"del\x7f kept", "del\x7f kept"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"}, {"", ""},                    {"ж  ж", "ж ж"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_text(in, 100), out) << in;
    EXPECT_EQ(clean_text("abcdef", 4), "abcd");
    EXPECT_EQ(clean_text("ab cdef", 3), "ab ");
    EXPECT_EQ(clean_text("ab cdef", 4), "ab c");
    EXPECT_EQ(clean_text("abcd", 4), "abcd");
}

Listing titled(std::string title, std::string description = "") {
    Listing l;
    l.name = "owner/" + title;
    l.title = std::move(title);
    l.description = std::move(description);
    l.url = "https://example.com/" + l.title;
    return l;
}

TEST(Search, RanksOrdersAndPages) {
    const Query git("git");
    EXPECT_EQ(relevance(titled("Git"), git), 0);
    EXPECT_EQ(relevance(titled("GitHub"), git), 1);
    EXPECT_EQ(relevance(titled("My git tools"), git), 2);
    EXPECT_EQ(relevance(titled("Tools", "Works with git"), git), 3);
    EXPECT_EQ(relevance(titled("Tools", "Nothing"), git), std::nullopt);
    EXPECT_EQ(relevance(titled("GitHub Tools"), Query("git hub")), 2);
    // Descriptions and categories are compared in lower case, with what lower case does beyond ASCII.
    struct Row {
        std::string description;
        std::optional<std::string> category;
        std::string query;
        std::optional<int> rank;
    };
    const Row rows[] = {
        {"Works with GIT", std::nullopt, "git", 3},
        {"Works with G\xC3\xAFt", std::nullopt, "git", std::nullopt},
        {"\xC3\x89crit avec git", std::nullopt, "git", 3},
        {"X\xC4\xB0", std::nullopt, "xi", 3},
        {"Ends in gi", std::nullopt, "git", std::nullopt},
        {"", "\xF0\x9F\x94\xA7 Git Tools", "git", 3},
        {"", "\xF0\x9F\x94\xA7 Git Tools", "tools git", 3},
        {"", "Notes", "git", std::nullopt},
    };
    for (const Row& row : rows) {
        Listing l = titled("Tools", row.description);
        l.category = row.category;
        EXPECT_EQ(relevance(l, Query(row.query)), row.rank) << row.description << " / " << row.query;
    }
    // Listings in a row with other categories are each compared with their own.
    std::vector<Listing> categorised = {titled("a"), titled("b"), titled("c")};
    categorised[0].category = "Git";
    categorised[1].category = "Notes";
    categorised[2].category = "GIT";
    EXPECT_EQ(names(search(categorised, "git", 0).items), (std::vector<std::string>{"owner/a", "owner/c"}));

    const std::vector<Listing> three = {titled("beta"), titled("Alpha"), titled("zeta")};
    EXPECT_EQ(names(search(three, "", 0).items), (std::vector<std::string>{"owner/Alpha", "owner/beta", "owner/zeta"}));
    EXPECT_EQ(names(search({titled("betax"), titled("Alphax"), titled("x")}, "x", 0).items).front(), "owner/x");

    std::vector<Listing> many;
    for (int i = 0; i < 30; ++i) many.push_back(titled("server " + std::to_string(100 + i)));
    const ListPage first = search(many, "server", 0);
    EXPECT_EQ(first.items.size(), 24u);
    EXPECT_EQ(first.next_cursor, "24");
    const ListPage second = search(many, "server", 24);
    EXPECT_EQ(second.items.size(), 6u);
    EXPECT_EQ(second.next_cursor, std::nullopt);
    EXPECT_TRUE(search(many, "server", 99).items.empty());
    EXPECT_TRUE(search(many, "server", std::numeric_limits<std::uint64_t>::max()).items.empty());

    // Equal ranks and titles keep the list's order, across pages too.
    std::vector<Listing> same;
    for (int i = 0; i < 30; ++i) {
        same.push_back(titled(i % 2 ? "Tool" : "tool"));
        same.back().name += std::to_string(i);
    }
    std::vector<std::string> in_order;
    for (const ListPage& page : {search(same, "tool", 0), search(same, "tool", 24)})
        for (const std::string& name : names(page.items)) in_order.push_back(name);
    EXPECT_EQ(in_order, names(same));
}

TEST(PublicWebUrl, AcceptsOnlyPublicHttpsAddresses) {
    EXPECT_EQ(public_web_url("https://Example.com")->text(), "https://example.com/");
    EXPECT_TRUE(public_web_url("https://example.com./x"));
    for (const char* refused :
         {"http://example.com", "https://example", "https://a.localhost", "https://x.local", "https://10.0.0.1",
          "https://[::1]/", "https://u:p@example.com", "https://e.com/{id}", "not a url"})
        EXPECT_FALSE(public_web_url(refused)) << refused;
    EXPECT_FALSE(public_web_url("https://example.com/" + std::string(2030, 'a')));
}

Json entry(Json server, Json meta = nullptr) {
    Json e = {{"server", std::move(server)}};
    if (!meta.is_null()) e["_meta"] = std::move(meta);
    return e;
}

Json status(std::string s) { return {{"io.modelcontextprotocol.registry/official", {{"status", std::move(s)}}}}; }

TEST(RegistryEntries, BecomeListingsOrAreLeftOut) {
    Json remotes = Json::array();
    for (int i = 0; i < 15; ++i)
        remotes.push_back({{"type", "streamable-http"}, {"url", "https://r" + std::to_string(i) + ".example.com/mcp"}});
    remotes[1]["headers"] = Json::array({{{"isRequired", true}}});
    remotes[2]["url"] = "https://{tenant}.example.com/mcp";
    remotes[3]["variables"] = {{"tenant", {{"description", "x"}}}};
    Json icons = Json::array({{{"src", "http://insecure.example.com/i.png"}}, 5});
    for (int i = 0; i < 8; ++i)
        icons.push_back({{"src", "https://i.example.com/" + std::to_string(i) + ".png"}, {"theme", "dark"}});
    const Json servers = Json::array({
        entry({{"name", "io.example/full"},
               {"description", "Full  one"},
               {"version", "1.2"},
               {"repository", {{"url", "https://github.com/example/full"}}},
               {"remotes", remotes},
               {"icons", icons},
               {"packages", Json::array({{{"registryType", "npm"}, {"identifier", "@example/full"}}})}},
              status("active")),
        entry({{"name", "io.example/gone"}, {"description", "d"}}, status("deleted")),
        entry({{"name", "io.example/old"}, {"title", "Old one"}, {"description", "d"}}, status("deprecated")),
        entry({{"name", "  "}, {"description", "d"}}),
        42,
        {{"server", {{"name", "no description"}}}},
        entry({{"name", "io.example/nullmeta"}, {"description", "d"}}, Json::object()),
        {{"server", {{"name", "io.example/null"}, {"description", "d"}}}, {"_meta", nullptr}},
        {{"server", {{"name", "io.example/remotes-null"}, {"description", "d"}, {"remotes", nullptr}}}},
        Json::array({{{"name", "io.example/array"}, {"description", "d"}}, Json::object()}),
    });
    const Json body = {{"servers", servers}, {"metadata", {{"nextCursor", "c2"}}}};
    const RegistryPage page = read_registry_page(body.dump());
    EXPECT_EQ(page.metadata.next_cursor, "c2");
    const std::vector<Listing> listings = registry_listings(page, "https://registry.example.com");
    EXPECT_EQ(names(listings), (std::vector<std::string>{"io.example/full", "io.example/old", "io.example/nullmeta",
                                                         "io.example/array"}));
    const Listing& full = listings[0];
    EXPECT_EQ(full.id, "registry:io.example/full");
    EXPECT_EQ(full.title, "full");
    EXPECT_EQ(full.description, "Full one");
    EXPECT_EQ(full.version, "1.2");
    EXPECT_EQ(full.url, "https://github.com/example/full");
    EXPECT_EQ(full.repository, "https://github.com/example/full");
    ASSERT_EQ(full.endpoints.size(), 12u);
    EXPECT_FALSE(full.endpoints[0].needs_configuration);
    EXPECT_TRUE(full.endpoints[1].needs_configuration);
    EXPECT_EQ(full.endpoints[2].url, "https://{tenant}.example.com/mcp");
    EXPECT_TRUE(full.endpoints[2].needs_configuration);
    EXPECT_TRUE(full.endpoints[3].needs_configuration);
    ASSERT_EQ(full.icons.size(), 8u);
    EXPECT_EQ(full.icons[0].src, "https://i.example.com/0.png");
    EXPECT_EQ(full.packages, std::vector<std::string>{"npm · @example/full"});
    EXPECT_TRUE(listings[1].deprecated);
    EXPECT_EQ(listings[1].title, "Old one");
    EXPECT_EQ(listings[1].url, "https://registry.example.com/v0.1/servers/io.example%2Fold/versions/latest");

    EXPECT_THROW(read_registry_page(R"({"servers":[]})"), pj::ReadError);
    EXPECT_TRUE(
        registry_listings(read_registry_page(R"({"servers":[],"metadata":{}})"), "https://r.example.com").empty());
}

TEST(Snapshots, ReadAsStoredOrNotAtAll) {
    const std::string listing =
        R"({"id":"community:x","source":"community","name":"n","title":"t","description":"","url":"https://e.com/","endpoints":[],"packages":[],"deprecated":false})";
    const auto snapshot =
        pj::from_text<directory::Snapshot>(R"({"checked_at":5,"etag":null,"items":[)" + listing + "]}");
    EXPECT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(
        pj::to_text(snapshot),
        R"({"checked_at":5,"etag":null,"items":[{"id":"community:x","source":"community","name":"n","title":"t","description":"","category":null,"version":null,"url":"https://e.com/","repository":null,"endpoints":[],"packages":[],"deprecated":false}]})");
    EXPECT_THROW(pj::from_text<directory::Snapshot>(R"({"checked_at":-1,"items":[]})"), pj::ReadError);
    std::string no_packages = listing;
    no_packages.replace(no_packages.find(R"(,"packages":[])"), 14, "");
    EXPECT_THROW(pj::from_text<directory::Snapshot>(R"({"checked_at":1,"items":[)" + no_packages + "]}"),
                 pj::ReadError);
    std::string capital = listing;
    capital.replace(capital.find("\"community\","), 12, "\"Community\",");
    EXPECT_THROW(pj::from_text<directory::Snapshot>(R"({"checked_at":1,"items":[)" + capital + "]}"), pj::ReadError);
}

}  // namespace
}  // namespace pellumbrax::app::mcp
