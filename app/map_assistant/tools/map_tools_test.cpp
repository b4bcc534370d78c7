// The frame of the map tools: the catalogue, the scope of each kind of request, the completion
// check, argument records, and the card reading tools.
#include "app/map_assistant/tools/map_tools.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/map_assistant/tools/tool_test_support.hpp"

namespace pellumbrax::tools {
namespace {

using nlohmann::json;
using testing::card;
using testing::map_of;

std::vector<std::string> names(const std::vector<json>& tools) {
    std::vector<std::string> out;
    for (const json& t : tools) out.push_back(t["name"]);
    return out;
}

// Every object schema, nested ones too, must list all of its properties as required and forbid
// any other property.
void expect_closed(const json& schema, const std::string& where) {
    if (schema.is_object()) {
        if (schema.value("type", json()) == "object") {
            EXPECT_EQ(schema["additionalProperties"], false) << where;
            std::vector<std::string> keys;
            for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
            std::vector<std::string> required = schema["required"];
            std::sort(required.begin(), required.end());
            EXPECT_EQ(required, keys) << where;
        }
        for (const auto& [key, value] : schema.items()) expect_closed(value, where + "/" + key);
    } else if (schema.is_array()) {
        for (const json& value : schema) expect_closed(value, where);
    }
}

TEST(MapToolCatalogue, ThirteenClosedToolsInOrder) {
    MapTools tools = MapTools::with_folders(small_map(), Language::en, {folder_record("/nowhere")});
    const std::vector<json> listed = tools.list();
    EXPECT_EQ(names(listed), all_tools);
    for (const json& tool : listed) {
        EXPECT_EQ(tool.size(), 3u) << tool["name"];
        EXPECT_TRUE(tool["description"].is_string());
        expect_closed(tool["inputSchema"], tool["name"]);
    }
    EXPECT_EQ(listed[5]["description"],
              "Read the content, hierarchy and references of up to six cards. If a body is truncated in a batch, "
              "read that card by itself to get the full body.");
    EXPECT_EQ(tools.list(), listed);
}

TEST(MapToolScope, EachRequestListsItsTools) {
    struct Case {
        std::string request;
        bool folder;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"edit", false, {"find_cards", "read_cards", "save_cards", "set_branches", "connect_cards", "edit_diagram",
                         "answer_in_chat", "ask_user", "finish_edit"}},
        {"edit", true, all_tools},
        {"links", false, {"find_cards", "read_cards", "edit_diagram", "answer_in_chat", "ask_user", "finish_edit"}},
        {"links", true, {"list_folder_files", "search_folder_files", "read_folder_file", "find_cards", "read_cards",
                         "edit_diagram", "answer_in_chat", "ask_user", "finish_edit"}},
        {"read", false, {"find_cards", "read_cards", "answer_in_chat", "ask_user"}},
        {"read", true, {"list_folder_files", "search_folder_files", "read_folder_file", "find_cards", "read_cards",
                        "answer_in_chat", "ask_user"}},
    };
    for (const Case& c : cases) {
        MapTools tools = request_of(c.request, c.folder);
        EXPECT_EQ(names(tools.list()), c.expected) << c.request << " folder " << c.folder;
        for (const std::string& name : all_tools) {
            const bool listed = std::find(c.expected.begin(), c.expected.end(), name) != c.expected.end();
            if (!listed) {
                EXPECT_EQ(outcome(tools, name, json::object()), "This tool is outside the current request scope")
                    << c.request << " " << name;
            }
        }
    }
}

TEST(MapToolFrame, RefusalsAndCompletion) {
    MapTools tools = request_of("edit", false);
    EXPECT_EQ(outcome_of(tools, "read_cards", std::nullopt), "Invalid map tool arguments: missing field `ids`");
    EXPECT_EQ(outcome(tools, "no_such_tool", json::object()), "Unknown map tool");
    EXPECT_EQ(outcome(tools, "answer_in_chat", json{{"text", " Done "}}), R"({"ok":true})");
    EXPECT_EQ(outcome(tools, "find_cards", json{{"offset", 0}}), "This map request is already complete");
    EXPECT_EQ(outcome(tools, "no_such_tool", json::object()), "This map request is already complete");
    // Out of scope is checked before completion.
    EXPECT_EQ(outcome(tools, "list_folder_files", json::object()), "This tool is outside the current request scope");
    auto done = tools.take_outcome();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->kind, Completion::Kind::answer);
    EXPECT_EQ(done->text, "Done");
    EXPECT_FALSE(tools.take_outcome());
    EXPECT_NE(outcome(tools, "find_cards", json{{"offset", 0}}), "This map request is already complete");
}

TEST(MapToolFrame, RefusedStagingLeavesTheMap) {
    MapTools tools = request_of("edit", false);
    const model::Project before = tools.edited_project();
    EXPECT_EQ(outcome(tools, "save_cards", json{{"cards", {{{"id", "new"}, {"title", "T"}, {"body", "B"}},
                                                           {{"id", "bad id"}, {"title", "T"}}}}}),
              "Invalid card ID: bad id");
    EXPECT_EQ(tools.edited_project(), before);
}

TEST(MapToolFrame, ConcurrentCallsSeeEachOther) {
    MapTools tools = request_of("edit", false);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&tools, i] {
            tools.call("save_cards", json{{"cards", {{{"id", "c" + std::to_string(i)}, {"title", "T"}, {"body", "B"}}}}});
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(tools.edited_project().cards.size(), small_map().cards.size() + 8);
}

TEST(MapToolArguments, RecordsReadAsDeclared) {
    MapTools tools = request_of("edit", false);
    struct Case {
        std::string tool;
        json args;
        std::string expected;  // the outcome, or its start when `prefix`
        bool prefix = false;
    };
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const std::vector<Case> cases = {
        {"find_cards", json{{"offset", 0}}, R"({"cards":[{"id":"root")", true},
        {"find_cards", json{{"query", "x"}}, "Invalid map tool arguments: missing field `offset`"},
        {"find_cards", json{{"offset", -1}}, "Invalid map tool arguments: invalid value: integer `-1`", true},
        {"find_cards", json{{"offset", 1.5}}, "Invalid map tool arguments: invalid type: floating point `1.5`", true},
        {"find_cards", json{{"offset", "0"}}, "Invalid map tool arguments: invalid type: string \"0\"", true},
        {"find_cards", json{{"offset", nullptr}}, "Invalid map tool arguments: invalid type: null", true},
        {"find_cards", json{{"offset", max}}, R"({"cards":[],"nextOffset":null,"total":)", true},
        {"save_cards", json{{"cards", {{{"id", "a"}, {"other", 1}}}}}, R"({"saved":["a"]})"},
        {"save_cards", json{{"cards", {{{"title", 5}}}}}, "Invalid map tool arguments: invalid type: integer `5`", true},
        {"save_cards", json{{"cards", {5}}}, "Invalid map tool arguments: invalid type: integer `5`, expected struct CardEdit"},
        {"connect_cards", json{{"links", {{"a", "b", nullptr}}}}, R"({"added":1})"},
        {"connect_cards", json{{"links", json::array({json::array({"a", "b"})})}}, "Invalid map tool arguments: invalid length 2", true},
        {"read_cards", json{{"ids", json::array()}}, "Read between one and six cards per call"},
        {"finish_edit", json{{"text", nullptr}}, "Invalid map tool arguments: invalid type: null", true},
        {"finish_edit", json{{"text", ""}}, "Text must contain between 1 and 4000 characters"},
    };
    for (const Case& c : cases) {
        const std::string got = outcome(tools, c.tool, c.args);
        if (c.prefix)
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.tool << " " << c.args;
        else
            EXPECT_EQ(got, c.expected) << c.tool << " " << c.args;
    }
}

TEST(FindCards, PagesQueriesAndBranches) {
    std::vector<model::Card> cards = {card("root", "Root", "")};
    for (int i = 0; i < 48; ++i) cards.push_back(card("card-" + std::to_string(i), "Card", ""));
    cards.push_back(card("networking-basics", "Сети", "See [X](card:x)"));
    cards.push_back(card("x", "Leaf", ""));
    cards.back().layerTitle = "Special layer";
    MapTools tools = MapTools::with_folders(map_of(cards), Language::en, {});

    json first = tools.call("find_cards", json{{"offset", 0}});
    EXPECT_EQ(first["cards"].size(), 48u);
    EXPECT_EQ(first["nextOffset"], 48);
    EXPECT_EQ(first["total"], 51);
    json last = tools.call("find_cards", json{{"offset", 48}});
    EXPECT_EQ(last["cards"].size(), 3u);
    EXPECT_EQ(last["nextOffset"], nullptr);
    json beyond = tools.call("find_cards", json{{"offset", 60}});
    EXPECT_EQ(beyond, json::parse(R"({"cards":[],"nextOffset":null,"total":51})"));

    json card_pages = tools.call("find_cards", json{{"query", "card"}, {"offset", 0}});
    EXPECT_EQ(card_pages["total"], 48);
    EXPECT_EQ(card_pages["nextOffset"], nullptr);
    EXPECT_EQ(tools.call("find_cards", json{{"query", " NETWORKING "}, {"offset", 0}})["cards"],
              json::parse(R"([{"id":"networking-basics","title":"Сети"}])"));
    EXPECT_EQ(tools.call("find_cards", json{{"query", "СЕТИ"}, {"offset", 0}})["total"], 1);
    EXPECT_EQ(tools.call("find_cards", json{{"query", "  "}, {"offset", 0}})["total"], 51);
    EXPECT_EQ(tools.call("find_cards", json{{"query", "special"}, {"offset", 0}})["cards"],
              json::parse(R"([{"id":"x","title":"Special layer"}])"));
    EXPECT_EQ(tools.call("find_cards", json{{"branchId", "networking-basics"}, {"offset", 0}})["total"], 2);
    EXPECT_EQ(tools.call("find_cards", json{{"branchId", "x"}, {"offset", 0}})["total"], 1);
    EXPECT_EQ(outcome(tools, "find_cards", json{{"branchId", ""}, {"offset", 0}}), "Unknown card ID: ");
}

TEST(ReadCards, ViewsBudgetsAndFailures) {
    model::Card root = card("root", "Root", "Intro [A](card:a) and [B](card:b) and [A again](card:a)");
    root.relations.push_back({"b", model::RelationKind::dependency, model::Direction::both, std::nullopt});
    model::Card a = card("a", "Alpha", std::string(8001, 'x'));
    a.sources.push_back({"src/a.cpp", std::nullopt, "d", 3, 9, std::nullopt, std::nullopt, std::nullopt});
    a.sources.push_back(
        {"README.md", "f1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    a.position = model::Position{10, 20, true};
    model::Card b = card("b", "Beta", "");
    std::string cyrillic;
    for (int i = 0; i < 4001; ++i) cyrillic += "я";
    b.body = "x" + cyrillic;  // byte 8,000 falls inside a letter
    model::Card q = card("q", "Why?", "Because.");
    q.origin = model::Question{"b", "passage", std::nullopt, "Why?"};
    MapTools tools = MapTools::with_folders(map_of({root, a, b, q}), Language::en, {});

    json one = tools.call("read_cards", json{{"ids", {"a"}}});
    EXPECT_EQ(one["cards"][0]["body"].get<std::string>().size(), 8001u);
    EXPECT_EQ(one["cards"][0]["truncated"], false);

    json three = tools.call("read_cards", json{{"ids", {"a", "b", "root"}}});
    const json& va = three["cards"][0];
    EXPECT_EQ(va["body"].get<std::string>().size(), 8000u);
    EXPECT_EQ(va["truncated"], true);
    EXPECT_EQ(va["parents"], json::array({"root"}));
    EXPECT_EQ(va["sources"], json::parse(R"([{"endLine":9,"folderId":"primary","path":"src/a.cpp","startLine":3},
                                             {"endLine":null,"folderId":"f1","path":"README.md","startLine":null}])"));
    EXPECT_EQ(va["position"], json::parse(R"({"suggested":true,"x":10,"y":20})"));
    EXPECT_EQ(three["cards"][1]["body"].get<std::string>().size(), 7999u);
    EXPECT_EQ(three["cards"][1]["incomingRelations"],
              json::parse(R"([{"from":"root","relation":{"direction":"both","kind":"dependency","target":"b"}}])"));
    EXPECT_EQ(three["cards"][1]["children"], json::array({"q"}));
    const json& vroot = three["cards"][2];
    EXPECT_EQ(vroot["linkedCards"], json::array({"a", "b", "a"}));
    EXPECT_EQ(vroot["outgoingRelations"].size(), 1u);
    EXPECT_EQ(vroot["position"], nullptr);
    EXPECT_EQ(vroot["questionParent"], nullptr);
    EXPECT_EQ(vroot["layerIcon"], nullptr);

    json question = tools.call("read_cards", json{{"ids", {"q"}}});
    EXPECT_EQ(question["cards"][0]["questionParent"], "b");
    EXPECT_EQ(question["cards"][0]["parents"], json::array({"b"}));

    json twice = tools.call("read_cards", json{{"ids", {"a", "a"}}});
    EXPECT_EQ(twice["cards"][0], twice["cards"][1]);
    EXPECT_EQ(twice["cards"][0]["truncated"], false);

    EXPECT_EQ(outcome(tools, "read_cards", json{{"ids", {"a", "a", "a", "a", "a", "a", "a"}}}),
              "Read between one and six cards per call");
    EXPECT_EQ(outcome(tools, "read_cards", json{{"ids", {"a", "b", "zz"}}}), "Unknown card ID: zz");
}

TEST(ReadCards, LaterCallsSeeWhatWasStagedInBetween) {
    // Every answer must be the one a new turn over the staged map gives.
    MapTools tools = request_of("edit", false);
    const json ids = {{"ids", {"root", "a", "b"}}};
    auto anew = [&] { return MapTools::with_folders(tools.edited_project(), Language::en, {}).call("read_cards", ids); };
    EXPECT_EQ(tools.call("read_cards", ids), anew());
    EXPECT_EQ(tools.call("read_cards", ids)["cards"][2]["parents"], json::array({"root"}));

    tools.call("save_cards", json{{"cards", {{{"id", "a"}, {"body", "Now [B](card:b)."}}}}});
    const json saved = tools.call("read_cards", ids);
    EXPECT_EQ(saved, anew());
    EXPECT_EQ(saved["cards"][1]["linkedCards"], json::array({"b"}));
    EXPECT_EQ(saved["cards"][1]["children"], json::array());  // a saved body keeps the branch it had

    tools.call("connect_cards", json{{"links", {{{"fromId", "b"}, {"toId", "a"}}}}});
    const json connected = tools.call("read_cards", ids);
    EXPECT_EQ(connected, anew());
    EXPECT_NE(connected["cards"][2]["linkedCards"], saved["cards"][2]["linkedCards"]);
    EXPECT_EQ(outcome(tools, "read_cards", json{{"ids", {"a", "gone"}}}), "Unknown card ID: gone");
}

TEST(ReadCards, BodyOfExactlyTheBudgetIsWhole) {
    MapTools tools = MapTools::with_folders(
        map_of({card("root", "Root", std::string(8000, 'y')), card("a", "A", "a"), card("b", "B", "b")}), Language::en,
        {});
    json three = tools.call("read_cards", json{{"ids", {"root", "a", "b"}}});
    EXPECT_EQ(three["cards"][0]["body"].get<std::string>().size(), 8000u);
    EXPECT_EQ(three["cards"][0]["truncated"], false);
}

}  // namespace
}  // namespace pellumbrax::tools
