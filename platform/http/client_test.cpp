#include "platform/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/error/error.hpp"
#include "testing/closed_port.hpp"
#include "testing/failure.hpp"
#include "testing/local_server.hpp"

namespace pellumbrax::http {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using testing::failure;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            res.set_header("X-Reply", "yes");
            res.set_content("hello there", "text/plain");
        });
        fake.server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            res.status = 201;
            res.set_content(req.body, "application/octet-stream");
        });
        for (const char* name : {"PUT", "PATCH", "DELETE"}) {
            auto handler = [this](const httplib::Request& req, httplib::Response& res) {
                fake.record(req);
                res.set_content(req.method + ":" + req.body, "text/plain");
            };
            if (std::string(name) == "PUT") fake.server.Put("/method", handler);
            if (std::string(name) == "PATCH") fake.server.Patch("/method", handler);
            if (std::string(name) == "DELETE") fake.server.Delete("/method", handler);
        }
        fake.server.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            res.set_redirect("/hello", 302);
        });
        fake.server.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            std::this_thread::sleep_for(600ms);
            res.set_content("late", "text/plain");
        });
        fake.server.Get("/status/503", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            res.status = 503;
            res.set_content("down", "text/plain");
        });
        fake.server.Get("/chunks", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 5; ++i) {
                    const std::string piece = "piece " + std::to_string(i) + "\n";
                    sink.write(piece.data(), piece.size());
                    std::this_thread::sleep_for(5ms);
                }
                sink.done();
                return true;
            });
        });
        fake.server.Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
            fake.record(req);
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                sink.write("first", 5);
                for (int i = 0; i < 1000 && !release && sink.is_writable(); ++i)
                    std::this_thread::sleep_for(10ms);
                sink.done();
                return true;
            });
        });
        fake.start();
    }
    void TearDown() override { release = true; }

    testing::LocalServer fake;
    std::atomic<bool> release{false};
    Client client;
};

TEST_F(ClientTest, GetReturnsStatusHeadersAndBody) {
    const Response response = client.send(Request(Method::get, fake.url("/hello")).header("X-Custom", "1"));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.body, "hello there");
    EXPECT_EQ(response.headers.get("x-reply"), "yes");
    EXPECT_EQ(response.headers.get("content-type"), "text/plain");
    EXPECT_EQ(response.headers.get("missing"), std::nullopt);
    EXPECT_EQ(fake.last().get_header_value("X-Custom"), "1");
}

TEST_F(ClientTest, NoHeaderIsSentThatTheRequestDoesNotSet) {
    client.send(Request(Method::get, fake.url("/hello")));
    auto seen = fake.last();
    for (const char* name : {"Accept", "Expect", "User-Agent", "Content-Type", "Accept-Encoding"})
        EXPECT_FALSE(seen.has_header(name)) << name;

    // A body over 1 MiB would make libcurl ask for "Expect: 100-continue"; it must not.
    const std::string big(2 * 1024 * 1024, 'b');
    const Response echoed = client.send(Request(Method::post, fake.url("/echo")).body(big, "text/plain"));
    EXPECT_EQ(echoed.status, 201);
    EXPECT_EQ(echoed.body.size(), big.size());
    seen = fake.last();
    for (const char* name : {"Accept", "Expect", "User-Agent"}) EXPECT_FALSE(seen.has_header(name)) << name;
    EXPECT_EQ(seen.get_header_value("Content-Type"), "text/plain");

    // A POST without a body gets no form content type from libcurl either.
    client.send(Request(Method::post, fake.url("/echo")));
    EXPECT_FALSE(fake.last().has_header("Content-Type"));
    // Nor does a raw body given without one.
    client.send(Request(Method::post, fake.url("/echo")).body("x", "text/plain").body("raw"));
    EXPECT_FALSE(fake.last().has_header("Content-Type"));
    EXPECT_EQ(fake.last().body, "raw");

    client.send(Request(Method::get, fake.url("/hello")).header("Accept", "text/event-stream").header("User-Agent", "t/1"));
    seen = fake.last();
    EXPECT_EQ(seen.get_header_value("Accept"), "text/event-stream");
    EXPECT_EQ(seen.get_header_value("User-Agent"), "t/1");
}

TEST_F(ClientTest, JsonAndFormBodiesAndQueryPairs) {
    const Response json = client.send(Request(Method::post, fake.url("/echo")).json({{"b", 1}, {"a", "x y"}}));
    EXPECT_EQ(json.body, R"({"a":"x y","b":1})");
    EXPECT_EQ(fake.last().get_header_value("Content-Type"), "application/json");

    const Response form = client.send(
        Request(Method::post, fake.url("/echo")).form({{"grant_type", "refresh_token"}, {"token", "a+b c/é"}}));
    EXPECT_EQ(form.body, "grant_type=refresh_token&token=a%2Bb+c%2F%C3%A9");
    auto seen = fake.last();
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.get_param_value("token"), "a+b c/é");

    client.send(Request(Method::get, fake.url("/hello")).query({{"q", "a&b"}, {"n", "1"}}));
    seen = fake.last();
    EXPECT_EQ(seen.get_param_value("q"), "a&b");
    EXPECT_EQ(seen.get_param_value("n"), "1");
}

TEST_F(ClientTest, OtherMethodsReachTheServer) {
    const std::vector<std::pair<Method, std::string>> cases = {
        {Method::put, "PUT:data"}, {Method::patch, "PATCH:data"}, {Method::delete_, "DELETE:data"}};
    for (const auto& [method, expected] : cases) {
        const Response response = client.send(Request(method, fake.url("/method")).body("data", "text/plain"));
        EXPECT_EQ(response.body, expected);
    }
    EXPECT_EQ(client.send(Request(Method::delete_, fake.url("/method"))).body, "DELETE:");
}

TEST_F(ClientTest, RedirectsAreReturnedAsTheyAre) {
    const Response response = client.send(Request(Method::get, fake.url("/redirect")));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.get("Location"), "/hello");
    EXPECT_EQ(fake.last().path, "/redirect");
}

TEST_F(ClientTest, ErrorStatusIsAResponseNotAFailure) {
    const Response response = client.send(Request(Method::get, fake.url("/status/503")));
    EXPECT_EQ(response.status, 503);
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.body, "down");
}

TEST_F(ClientTest, PerRequestTimeOut) {
    EXPECT_EQ(failure([&] { client.send(Request(Method::get, fake.url("/slow")).timeout(100ms)); }),
              "operation timed out");
    // The client's default applies when the request sets none.
    Options options;
    options.timeout = 100ms;
    Client quick(options);
    EXPECT_EQ(failure([&] { quick.send(Request(Method::get, fake.url("/slow"))); }), "operation timed out");
}

TEST(ClientFailure, ConnectionRefusedAndBadAddresses) {
    Client client;
    const int port = closed_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x?secret=1";
    EXPECT_EQ(failure([&] { client.send(Request(Method::get, url).bearer("tok-123")); }),
              "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_EQ(failure([&] { client.send(Request(Method::get, "ftp://127.0.0.1/x")); }),
              "URL scheme is not http or https");
    EXPECT_EQ(failure([&] { client.send(Request(Method::get, "http://exa mple/")); }), "invalid URL");
}

TEST_F(ClientTest, StreamedBodyArrivesInChunksAfterTheHead) {
    std::vector<std::string> events;
    const Head head = client.stream(
        Request(Method::get, fake.url("/chunks")),
        [&](const Head& h) { events.push_back("head " + std::to_string(h.status)); },
        [&](std::string_view chunk) {
            events.push_back(std::string(chunk));
            return true;
        });
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Content-Type"), "text/event-stream");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "head 200");
    std::string body;
    for (std::size_t i = 1; i < events.size(); ++i) body += events[i];
    EXPECT_EQ(body, "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\n");
}

TEST_F(ClientTest, BodyLimit) {
    // 40 bytes in all: a limit of 40 passes, 39 fails, for streams and whole bodies alike.
    auto read = [&](std::size_t limit) {
        client.stream(Request(Method::get, fake.url("/chunks")).max_body(limit), {},
                      [](std::string_view) { return true; });
    };
    EXPECT_NO_THROW(read(40));
    EXPECT_EQ(failure([&] { read(39); }), "response body exceeds the limit of 39 bytes");
    EXPECT_EQ(failure([&] { client.send(Request(Method::get, fake.url("/hello")).max_body(5)); }),
              "response body exceeds the limit of 5 bytes");
    EXPECT_THROW(read(10), BodyTooLarge);
    EXPECT_EQ(client.send(Request(Method::get, fake.url("/hello")).max_body(11)).body, "hello there");
}

TEST_F(ClientTest, CallbacksStopOrFailTheStream) {
    int chunks = 0;
    const Head head = client.stream(Request(Method::get, fake.url("/hang")), {}, [&](std::string_view) {
        ++chunks;
        return false;
    });
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(chunks, 1);

    // The callbacks' own failures reach the caller unchanged.
    struct Mine : Error {
        using Error::Error;
    };
    EXPECT_THROW(client.stream(Request(Method::get, fake.url("/hang")), {},
                               [](std::string_view) -> bool { throw Mine("chunk refused"); }),
                 Mine);
    EXPECT_EQ(failure([&] {
                  client.stream(Request(Method::get, fake.url("/status/503")),
                                [](const Head& h) { throw Error("status " + std::to_string(h.status)); },
                                [](std::string_view) { return true; });
              }),
              "status 503");
}

TEST_F(ClientTest, StopTokenCancelsMidStream) {
    std::stop_source stop;
    std::promise<void> first_chunk;
    auto call = std::async(std::launch::async, [&] {
        return failure([&] {
            client.stream(Request(Method::get, fake.url("/hang")), {}, [&, once = false](std::string_view) mutable {
                if (!once) first_chunk.set_value();
                once = true;
                return true;
            }, stop.get_token());
        });
    });
    first_chunk.get_future().wait();
    stop.request_stop();
    EXPECT_EQ(call.get(), "request cancelled");

    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(failure([&] { client.send(Request(Method::get, fake.url("/hello")), already.get_token()); }),
              "request cancelled");
}

TEST_F(ClientTest, ConnectionsAreReused) {
    client.send(Request(Method::get, fake.url("/hello")));
    const int first = fake.last().remote_port;
    client.send(Request(Method::get, fake.url("/hello")));
    EXPECT_EQ(fake.last().remote_port, first);
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
    std::vector<std::future<int>> calls;
    for (int t = 0; t < 8; ++t)
        calls.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            for (int i = 0; i < 10; ++i) ok += client.send(Request(Method::get, fake.url("/hello"))).body == "hello there";
            return ok;
        }));
    for (auto& call : calls) EXPECT_EQ(call.get(), 10);
}

TEST(Request, SensitiveValuesStayOutOfDebugOutputAndErrors) {
    Request request(Method::post, "https://api.example/v1/responses");
    request.bearer("sk-secret").header("X-Plain", "visible");
    EXPECT_EQ(request.debug_string(),
              "POST https://api.example/v1/responses\nAuthorization: <sensitive>\nX-Plain: visible");
    EXPECT_EQ(failure([&] { request.header("X-Key", "sk-\r\nInjected: 1"); }),
              "header X-Key holds a control character");
}

TEST(Request, QueryPairsJoinTheUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/p", "http://h/p?a=1&b=x+y"},
        {"http://h/p?k=v", "http://h/p?k=v&a=1&b=x+y"},
        {"http://h/p?", "http://h/p?a=1&b=x+y"},
        {"http://h/p#frag", "http://h/p?a=1&b=x+y#frag"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(Request(Method::get, url).query({{"a", "1"}, {"b", "x y"}}).url(), expected) << url;
}

TEST(Request, BodyReplacesTheContentType) {
    Request request(Method::post, "http://h/");
    request.json(nlohmann::json::object()).form({{"a", "b"}});
    EXPECT_EQ(request.headers().get_all("content-type"), std::vector<std::string_view>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(request.body(), "a=b");
}

}  // namespace
}  // namespace pellumbrax::http
