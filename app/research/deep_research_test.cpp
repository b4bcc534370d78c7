// Citation markers and the sources line: numbered links, markers that vanish or stay, the
// 12,000-character body bound.
#include "app/research/deep_research.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::research {
namespace {

ai::WebEvidence evidence(size_t count) {
    ai::WebEvidence result{"notes", {}};
    for (size_t i = 1; i <= count; ++i)
        result.citations.push_back({"Page " + std::to_string(i), "https://example.org/" + std::to_string(i)});
    return result;
}

model::Card card(std::string id, std::string body) {
    model::Card result;
    result.id = std::move(id);
    result.title = result.id;
    result.body = std::move(body);
    return result;
}

TEST(LinkCitations, MarkersBecomeLinksVanishOrStay) {
    struct Case {
        std::string body;
        std::string expected;
        bool linked;
    };
    const Case cases[] = {
        {"No markers {{web here", "No markers {{web here", false},
        {"A{{web:1}} b{{web:2}} c{{web:7}}.", "A[1](<https://example.org/1>) b[2](<https://example.org/2>) c.", true},
        {"zero{{web:0}} empty{{web:}} end", "zero empty end", false},
        {"x{{web:x}} y{{web:12", "x{{web:x}} y{{web:12", false},
        {"{{web:{{web:3}}", "{{web:[3](<https://example.org/3>)", true},
        {"{{web:99999999999999999999999}}!", "!", false},
    };
    const ai::WebEvidence three = evidence(3);
    for (const Case& c : cases) {
        std::string body = c.body;
        EXPECT_EQ(link_citations(body, three), c.linked) << c.body;
        EXPECT_EQ(body, c.expected) << c.body;
    }
    ai::WebEvidence seven = evidence(7);
    std::string padded = "see {{web:007}}";
    EXPECT_TRUE(link_citations(padded, seven));
    EXPECT_EQ(padded, "see [7](<https://example.org/7>)");
}

TEST(LinkCitations, LinksNeverGrowTheBodyPastTheLimit) {
    // 11,990 characters (Cyrillic, two bytes each) with markers that would each add more than 10.
    std::string body;
    for (size_t i = 0; i < 11990 - 20; ++i) body += "ж";
    body += "{{web:1}}";
    body += "{{web:2}}";
    body += "..";
    ASSERT_EQ(unicode::scalar_count(body), 11990u);
    std::string linked = body;
    EXPECT_FALSE(link_citations(linked, evidence(2)));
    EXPECT_EQ(unicode::scalar_count(linked), 11990u - 18);
    EXPECT_EQ(linked.find("{{web:"), std::string::npos);

    // A short link still fits after a long one was dropped.
    ai::WebEvidence mixed = evidence(1);
    mixed.citations.push_back({"t", "https://a.b/"});
    std::string tight(11990 - 18, 'a');
    tight += "{{web:1}}{{web:2}}";
    EXPECT_TRUE(link_citations(tight, mixed));
    EXPECT_EQ(tight, std::string(11990 - 18, 'a') + "[2](<https://a.b/>)");
}

TEST(ApplyWebCitations, SourcesLineOnlyWhenNothingWasLinked) {
    model::Card first = card("a", "Первая");
    model::Card second = card("b", "Вторая");
    std::vector<model::Card*> cards{&first, &second};
    apply_web_citations(evidence(2), cards, false);
    EXPECT_EQ(first.body, "Первая\n\nИсточники — [1](<https://example.org/1>) · [2](<https://example.org/2>)");
    EXPECT_EQ(second.body, "Вторая");

    model::Card english = card("c", "Body");
    std::vector<model::Card*> one{&english};
    apply_web_citations(evidence(6), one, true);
    EXPECT_EQ(english.body,
              "Body\n\nSources — [1](<https://example.org/1>) · [2](<https://example.org/2>) · "
              "[3](<https://example.org/3>) · [4](<https://example.org/4>)");

    model::Card cited = card("d", "Fact{{web:1}}");
    model::Card plain = card("e", "Plain");
    std::vector<model::Card*> both{&plain, &cited};
    apply_web_citations(evidence(2), both, true);
    EXPECT_EQ(plain.body, "Plain");
    EXPECT_EQ(cited.body, "Fact[1](<https://example.org/1>)");

    model::Card full = card("f", std::string(11990, 'x'));
    std::vector<model::Card*> crowded{&full};
    apply_web_citations(evidence(1), crowded, true);
    EXPECT_EQ(full.body, std::string(11990, 'x'));

    std::vector<model::Card*> none;
    apply_web_citations(evidence(1), none, true);
}

// One web search against a stand-in Responses endpoint.
struct Search {
    testing::FakeServer server;
    std::vector<std::optional<std::chrono::milliseconds>> timeouts;  // as handed to the client
    http::Client client{[this] {
        http::Options options;
        options.on_request = [this](const http::Request& r) { timeouts.push_back(r.timeout()); };
        return options;
    }()};
    ai::Endpoints endpoints = ai::Endpoints::under(server.url());
    ai::Access access;
    ai::UsageObserver observer = [](ai::UsageReport) {};
    explicit Search(ai::Access a = ai::OpenAiKey{}) : access(std::move(a)) {}

    void answer(const std::string& notes, nlohmann::json annotations) {
        const nlohmann::json item{{"type", "message"},
                                  {"content", {{{"type", "output_text"}, {"text", notes}, {"annotations", annotations}}}}};
        testing::FakeServer::Reply reply;
        reply.content_type = "text/event-stream";
        reply.body = testing::sse({nlohmann::json({{"type", "response.completed"}, {"response", {{"output", {item}}}}}).dump()});
        server.reply("/v1/responses", reply);
    }
    std::optional<ai::WebEvidence> run() {
        return collect_web_evidence({client, endpoints, access, "secret", observer}, "m", "high", {{"topic", "Rust"}});
    }
};

const nlohmann::json one_citation = {{{"type", "url_citation"}, {"url", "https://r.example/"}, {"title", "R"}}};

TEST(CollectWebEvidence, UsableEvidenceOrNothing) {
    Search found;
    found.answer("found", one_citation);
    EXPECT_EQ(found.run(), (ai::WebEvidence{"found", {{"R", "https://r.example/"}}}));
    EXPECT_EQ(found.timeouts, (std::vector<std::optional<std::chrono::milliseconds>>{std::chrono::seconds(240)}));

    Search blank;
    blank.answer(" \n\t", one_citation);
    EXPECT_EQ(blank.run(), std::nullopt);

    Search uncited;
    uncited.answer("notes", nlohmann::json::array());
    EXPECT_EQ(uncited.run(), std::nullopt);

    Search refused;
    testing::FakeServer::Reply error;
    error.status = 500;
    error.body = R"({"error":{"message":"boom"}})";
    refused.server.reply("/v1/responses", error);
    EXPECT_EQ(refused.run(), std::nullopt);

    Search other(ai::ProviderKey{ai::ApiProvider::openrouter});
    EXPECT_EQ(other.run(), std::nullopt);
}

TEST(CollectWebEvidence, PassesOnOnlyTheTooLongRefusal) {
    Search search;
    testing::FakeServer::Reply reply;
    reply.status = 413;
    search.server.reply("/v1/responses", reply);
    EXPECT_EQ(testing::failure([&] { search.run(); }),
              "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.");
}

}  // namespace
}  // namespace pellumbrax::research
