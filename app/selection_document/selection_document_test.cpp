// Documents from selected cards: the input, its limits, the model request and the answer read back.
#include "app/selection_document/selection_document.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "testing/cards.hpp"
#include "testing/fake_server.hpp"
#include "core/ai/providers/streaming.hpp"
#include "core/model/records.hpp"
#include "core/prompts/prompts.hpp"
#include "core/store/store_test_fixture.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"

namespace pellumbrax::app::selection_document {
namespace {

using Json = nlohmann::json;

// The "Title " prefix makes the heading predictable, for example "Title b", wherever a test
// doesn't expect the layer title instead.
model::Card card(std::string id, std::string body) { return testing::card(id, "Title " + id, std::move(body)); }

// Three cards that cover the link cases: a links to b twice and to c once, b is a question under a
// with c and a as children, and c names a parent, zzz, that isn't in the project. The odd spacing
// in a's layer title checks that the heading comes out trimmed.
model::Project project() {
    model::Project p;
    p.projectId = "p";
    model::Card a = card("a", "See [B](card:b), [C](card:c) and [B again](card:b).");
    a.layerTitle = "  Layer A ";
    a.relations = {{"c", model::RelationKind::flow, model::Direction::forward, std::nullopt},
                   {"b", model::RelationKind::dependency, model::Direction::both, std::string("uses")}};
    model::Card b = card("b", "Question body");
    b.layerTitle = "Пояснение";
    b.origin = model::Question{"a", "sel", std::nullopt, "why?"};
    b.children = std::vector<std::string>{"c", "a"};
    model::Card c = card("c", "C body [A](card:a)");
    c.origin = model::Question{"zzz", "s", std::nullopt, "q"};
    p.cards = {a, b, c};
    return p;
}

// Returns the whole error chain as one string, or an empty string when nothing was thrown, so
// success and failure can be compared the same way.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (...) {
        return error_chain(std::current_exception());
    }
    return "";
}

TEST(DocumentInput, KeepsOnlyLinksAmongTheChosenCards) {
    // The ids are given as b, a although the project stores a first, so the expected text also
    // pins the caller's order. Both links from a to b stay as repeats, while c disappears from b's
    // children and from a's references and relations.
    const Json input = document_input(project(), {"b", "a"}, Format::mermaid, "  Doc  ", "\n do it \t", "English");
    EXPECT_EQ(pellumbrax::json::dump(input),
              R"({"cards":[)"
              R"({"children":["a"],"id":"b","parent":"a","references":[],"relations":[],"text":"Question body","title":"Title b"},)"
              R"({"children":["b","b"],"id":"a","parent":null,"references":["b","b"],)"
              R"("relations":[{"direction":"both","kind":"dependency","label":"uses","target":"b"}],)"
              R"("text":"See [B](card:b), [C](card:c) and [B again](card:b).","title":"Layer A"}],)"
              R"("documentTitle":"Doc","format":"mermaid","instruction":"do it","language":"English"})");
    // A question card whose parent is not chosen has no parent.
    const Json alone = document_input(project(), {"c", "a"}, Format::text, "", "", "Russian");
    // Index 0 is c, because c is listed first in the selection.
    EXPECT_TRUE(alone["cards"][0]["parent"].is_null());
    EXPECT_EQ(alone["cards"][0]["references"], Json::array({"a"}));
}

TEST(DocumentInput, RefusesBadSelections) {
    // The third case has both a repeat and an unknown id, and expects the selection message:
    // duplicates are refused before any card is looked up.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "Выберите карточки для документа"},
        {{"a", "b", "a"}, "Выберите карточки для документа"},
        {{"missing", "a", "a"}, "Выберите карточки для документа"},
        {{"a", "missing"}, "Карточка не найдена"},
    };
    for (const auto& [ids, message] : cases)
        EXPECT_EQ(failure([&] { document_input(project(), ids, Format::markdown, "", "", "Russian"); }), message);
}

// Stands in for the model: it keeps the last request and returns a fixed answer. An empty seen
// proves the model was never asked. The function from output holds this, so the Recorder must
// outlive it.
struct Recorder {
    std::optional<ai::StructuredRequest> seen;
    std::string answer = R"({"content":"ok"})";
    ModelOutput output() {
        return [this](const ai::StructuredRequest& request) {
            seen = request;
            return answer;
        };
    }
};

TEST(Generate, SendsTheDocumentRequest) {
    Recorder model;
    EXPECT_EQ(generate(project(), model.output(), {"a"}, Format::markdown, "T", "", "Russian", "m-1", "high"), "ok");
    ASSERT_TRUE(model.seen);
    const ai::StructuredRequest& r = *model.seen;
    EXPECT_EQ(r.timeout, std::chrono::seconds(160));
    EXPECT_EQ(r.model, "m-1");
    EXPECT_EQ(r.effort, "high");
    EXPECT_EQ(r.schema_name, "zembrook_selection_document");
    // Both schemas are parsed before comparing, so spacing and key order don't matter.
    EXPECT_EQ(Json::parse(r.schema),
              Json::parse(R"({"type":"object","additionalProperties":false,"required":["content"],"properties":{"content":{"type":"string"}}})"));
    EXPECT_EQ(r.instructions, prompts::text("selection_document"));
    EXPECT_EQ(r.prompt, pellumbrax::json::dump(document_input(project(), {"a"}, Format::markdown, "T", "", "Russian")));
    EXPECT_EQ(r.max_output_tokens, 16000u);
}

TEST(Generate, DescriptionLimits) {
    // 159 letters plus one Cyrillic letter make 160 scalars but 161 bytes, so this title passes
    // only if scalars are counted.
    const std::string title160 = std::string(159, 'x') + "я";
    const std::string instruction8192(8192, 'i');
    std::string cyrillic;
    // 4097 letters of two bytes each make 8194 bytes, just over the 8192 limit, though a count of
    // characters would let them through.
    for (int i = 0; i < 4097; ++i) cyrillic += "ж";
    const struct {
        std::string title, instruction;
        bool ok;
    } cases[] = {
        {title160, "", true},
        {title160 + " ", "", false},
        {"", instruction8192, true},
        {"", instruction8192 + "i", false},
        {"", cyrillic, false},
    };
    // The title case with one added space is refused although trimming would bring it back to 160,
    // since the check sees the title as given.
    for (const auto& c : cases) {
        Recorder model;
        const std::string message = failure(
            [&] { generate(project(), model.output(), {}, Format::text, c.title, c.instruction, "Russian", "m", ""); });
        // The description is checked first; a valid one goes on to refuse the empty selection.
        EXPECT_EQ(message, c.ok ? "Выберите карточки для документа" : "Описание документа слишком длинное");
        // Neither outcome may reach the model, as even the valid descriptions come with an empty
        // selection.
        EXPECT_FALSE(model.seen);
    }
}

TEST(Generate, InputSizeBoundary) {
    model::Project p = project();
    // Measured with the same arguments that generate gets below, so base is the exact size of the
    // input before padding.
    const size_t base = pellumbrax::json::dump(document_input(p, {"a"}, Format::text, "", "", "Russian")).size();
    const std::string body = p.cards[0].body;
    // Each added z is one byte and needs no JSON escape, so the input grows from base to exactly
    // max_input_bytes, then to one byte more. The first must be accepted and the second refused.
    for (const size_t extra : {size_t{0}, size_t{1}}) {
        // Built from the saved body each time; appending to the card's current text would carry
        // the first round's padding into the second.
        p.cards[0].body = body + std::string(max_input_bytes - base + extra, 'z');
        Recorder model;
        const std::string message =
            failure([&] { generate(p, model.output(), {"a"}, Format::text, "", "", "Russian", "m", ""); });
        if (extra == 0) {
            EXPECT_EQ(message, "");
            ASSERT_TRUE(model.seen);
            EXPECT_EQ(model.seen->prompt.size(), max_input_bytes);
        } else {
            EXPECT_EQ(message, "Слишком много текста для генерации одного документа");
            EXPECT_FALSE(model.seen);
        }
    }
}

TEST(ReadAnswer, ChecksAndTrimsTheContent) {
    // An expected value starting with ! is a refusal, and the rest of it is how the message must
    // begin. The accepted cases show that surrounding whitespace goes, inner line breaks stay and
    // unknown fields are ignored.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"content":"\n\n  # Doc\nbody\n "})", "# Doc\nbody"},
        {R"({"extra":1,"content":"x","more":[1]})", "x"},
        {R"({"content":" \n\t\n"})", "!Модель вернула пустой документ"},
        {R"({})", "!Модель вернула некорректный документ: missing field `content` at line 1 column 2"},
        {R"({"content":"a","content":"b"})", "!Модель вернула некорректный документ: duplicate field `content`"},
        {R"({"content":5})", "!Модель вернула некорректный документ: invalid type: integer `5`, expected a string"},
        {"not json", "!Модель вернула некорректный документ: "},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer);
        if (expected[0] != '!') {
            EXPECT_EQ(read_answer(answer), expected);
            continue;
        }
        const std::string message = failure([&] { read_answer(answer); });
        // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
        // the parser free to add a position or other detail after the expected words.
        EXPECT_EQ(message.rfind(expected.substr(1), 0), 0u) << message;
    }
}

TEST(Generate, ModelFailurePassesThrough) {
    // The expected text has no added prefix: only errors in reading the answer are wrapped, not
    // those raised while asking for it.
    const ModelOutput failing = [](const ai::StructuredRequest&) -> std::string { throw Error("AI не подключён"); };
    EXPECT_EQ(failure([&] { generate(project(), failing, {"a"}, Format::text, "", "", "Russian", "m", ""); }),
              "AI не подключён");
}

class StoredSelection : public store::testing_support::StoreFixture {};

TEST_F(StoredSelection, ReadsTheProjectAndThePreferences) {
    model::Project p = project();
    // Fills in fields that project() leaves unset before the project goes into the store; the root
    // has to name one of its cards.
    p.schemaVersion = 1;
    p.title = "P";
    p.rootCardId = "a";
    store().import(p);
    store::Preferences preferences = store().preferences();
    // The model and effort are saved rather than passed, so finding them in the request shows that
    // this overload reads them from the store.
    preferences.model = "m-9";
    preferences.effort = ai::ReasoningEffort::high;
    store().save_preferences(preferences);
    Recorder model;
    EXPECT_EQ(generate(store(), model.output(), "p", {"a", "c"}, Format::text, "T", "", "English"), "ok");
    ASSERT_TRUE(model.seen);
    EXPECT_EQ(model.seen->model, "m-9");
    EXPECT_EQ(model.seen->effort, "high");
    EXPECT_EQ(Json::parse(model.seen->prompt)["cards"].size(), 2u);
    // An unknown project id fails with its own message, although the selection and description are
    // acceptable.
    EXPECT_EQ(failure([&] { generate(store(), model.output(), "nope", {"a"}, Format::text, "", "", "English"); }),
              "Проект не найден");
}

// The request as the AI layer really sends it, answered by a fake provider on 127.0.0.1.
TEST(Generate, ThroughTheProviderLayer) {
    pellumbrax::testing::FakeServer server;
    pellumbrax::testing::FakeServer::Reply reply;
    // The answer arrives inside a Markdown code fence, with spaces and a line break around the
    // document. Getting the bare heading back needs both the fence removed by the provider layer
    // and the content trimmed by read_answer.
    reply.body = Json({{"choices", {{{"message", {{"content", "```json\n{\"content\":\"  # Готово\\n\"}\n```"}}}}}}}).dump();
    server.reply("/v1/chat/completions", reply);
    http::Client client;
    const ai::Endpoints endpoints = ai::Endpoints::under(server.url());
    const ai::Access access = ai::ProviderKey{ai::ApiProvider::kimi};
    const ai::UsageObserver observer = [](ai::UsageReport) {};
    // Captures the client, endpoints, access and observer by reference, so they must stay alive
    // until generate returns.
    const ModelOutput output = [&](const ai::StructuredRequest& request) {
        return ai::responses({client, endpoints, access, "secret", observer}, request);
    };
    EXPECT_EQ(generate(project(), output, {"a", "b"}, Format::markdown, "Doc", "", "Russian", "kimi-k2", ""), "# Готово");
    const auto seen = server.seen();
    // Exactly one request is expected, so a retry would fail the test.
    ASSERT_EQ(seen.size(), 1u);
    const Json sent = Json::parse(seen[0].body);
    EXPECT_EQ(sent["model"], "kimi-k2");
    EXPECT_EQ(sent["max_tokens"], 16000);
    // The second message must carry the input text byte for byte, which shows that the provider
    // layer passes the prompt on unaltered.
    EXPECT_EQ(sent["messages"][1]["content"],
              pellumbrax::json::dump(document_input(project(), {"a", "b"}, Format::markdown, "Doc", "", "Russian")));
}

}  // namespace
}  // namespace pellumbrax::app::selection_document
