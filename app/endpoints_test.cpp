// The test-only endpoints file: loopback addresses accepted, refusals, and the bases start-up sets.
#include "app/endpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "testing/local_server.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

struct Case {
    const char* file;       // nullptr: no such file
    const char* expected;   // error text, or nullptr when accepted
};

class Endpoints : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("PELLUMBRAX_ENDPOINTS"); }
    void write(const std::string& text) {
        std::ofstream(path_) << text;
        setenv("PELLUMBRAX_ENDPOINTS", path_.c_str(), 1);
    }
    testing::TempDir dir_;
    std::string path_ = (dir_ / "endpoints.json").string();
};

TEST_F(Endpoints, UnsetIsEmpty) {
    unsetenv("PELLUMBRAX_ENDPOINTS");
    EXPECT_TRUE(ServiceEndpoints::from_environment().bases.empty());
}

TEST_F(Endpoints, AcceptsLocalAddresses) {
    write(R"({"kimi": "http://127.0.0.1:8080/v1", "gemini": "https://localhost/v1beta",
              "account-api": "http://[::1]:9/api/"})");
    const ServiceEndpoints services = ServiceEndpoints::from_environment();
    EXPECT_EQ(services.bases.size(), 3u);
    EXPECT_EQ(services.base("kimi"), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(services.base("gemini"), "https://localhost/v1beta");
    EXPECT_EQ(services.base("account-api"), "http://[::1]:9/api/");
    EXPECT_EQ(services.base("grok"), std::nullopt);
}

TEST_F(Endpoints, RefusalsNameTheVariableAndService) {
    const Case cases[] = {
        {R"({"kimi": "http://example.com/v1"})",
         "PELLUMBRAX_ENDPOINTS: service `kimi` must point at this computer (127.0.0.1, ::1 or localhost)"},
        {R"({"openai": "http://10.0.0.1/v1"})",
         "PELLUMBRAX_ENDPOINTS: service `openai` must point at this computer (127.0.0.1, ::1 or localhost)"},
        {R"({"grok": "ftp://127.0.0.1/v1"})", "PELLUMBRAX_ENDPOINTS: service `grok` must use http or https"},
        {R"({"claude": "not a url"})", "PELLUMBRAX_ENDPOINTS: service `claude` has no valid URL"},
        {R"(["http://127.0.0.1/"])", "PELLUMBRAX_ENDPOINTS: the file must hold a JSON object"},
        {R"({"claude": 8080})", "PELLUMBRAX_ENDPOINTS: service `claude` must be a URL string"},
        {"{", "PELLUMBRAX_ENDPOINTS: the file is not valid JSON"},
        {nullptr, "PELLUMBRAX_ENDPOINTS: cannot read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "missing file");
        std::filesystem::remove(path_);
        if (c.file) write(c.file);
        else setenv("PELLUMBRAX_ENDPOINTS", path_.c_str(), 1);
        try {
            ServiceEndpoints::from_environment();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // The outer message is exact; a cause (parser's or system's reason) may follow.
            const std::string expected = std::string(c.expected) + (c.file ? "" : path_);
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST_F(Endpoints, StartupPointsProvidersAndAccountAtTheFile) {
    write(R"({"kimi": "http://127.0.0.1:4321/v1", "account-api": "http://127.0.0.1:4322/api/",
              "chatgpt": "http://127.0.0.1:4323/v1"})");
    std::unique_ptr<AppState> state = open_state((dir_ / "data").string(), "app.test");
    EXPECT_EQ(state->endpoints.base(ai::ApiProvider::kimi), "http://127.0.0.1:4321/v1");
    EXPECT_EQ(state->endpoints.base(ai::ApiProvider::claude), ai::Endpoints::public_apis().base(ai::ApiProvider::claude));
    EXPECT_EQ(state->endpoints.base(ai::ApiProvider::openai), ai::Endpoints::public_apis().base(ai::ApiProvider::openai));
    EXPECT_EQ(state->account.api_base(), "http://127.0.0.1:4322/api/");
    // The state keeps the whole file for the subsystems that call out later.
    EXPECT_EQ(state->services.base("chatgpt"), "http://127.0.0.1:4323/v1");
    EXPECT_EQ(state->services.bases.size(), 3u);
}

TEST_F(Endpoints, BaseReplacesTheOriginAndPrefixesThePath) {
    const ServiceEndpoints services = ServiceEndpoints::from_json(
        R"({"google-accounts": "http://127.0.0.1:9/g", "node-dist": "http://127.0.0.1:9/node/",
            "mcp-lists": "http://[::1]:7"})");
    struct Case {
        const char* service;
        const char* address;
        const char* expected;
    };
    const Case cases[] = {
        {"google-accounts", "https://accounts.google.com/o/oauth2/v2/auth",
         "http://127.0.0.1:9/g/o/oauth2/v2/auth"},
        {"google-accounts", "https://accounts.google.com:443/o/oauth2/v2/auth?a=1&b=%2F#x",
         "http://127.0.0.1:9/g/o/oauth2/v2/auth?a=1&b=%2F#x"},
        {"node-dist", "https://nodejs.org/dist/v22.1.0/SHASUMS256.txt",
         "http://127.0.0.1:9/node/dist/v22.1.0/SHASUMS256.txt"},
        {"mcp-lists", "https://raw.githubusercontent.com", "http://[::1]:7/"},
        {"mcp-lists", "https://raw.githubusercontent.com?x", "http://[::1]:7/?x"},
        // No base: the address stays as the program has it.
        {"npm-registry", "https://registry.npmjs.org/ajv", "https://registry.npmjs.org/ajv"},
    };
    for (const Case& c : cases) EXPECT_EQ(services.address(c.service, c.address), c.expected) << c.address;
}

TEST_F(Endpoints, KeepsTheSerialisationOfTheCheckedAddress) {
    write(
        R"({"kimi": "HTTP://LocalHost:8080/a/./b/../v1", "openai": "http://127.0.0.1:9", "grok": "http://127.0.0.1:9/"})");
    const ServiceEndpoints services = ServiceEndpoints::from_environment();
    EXPECT_EQ(services.base("kimi"), "http://localhost:8080/a/v1");
    EXPECT_EQ(services.base("openai"), "http://127.0.0.1:9");  // written without a path: no "/" added
    EXPECT_EQ(services.base("grok"), "http://127.0.0.1:9/");
}

// Bases that two URL readers could disagree about, against a listener on 127.0.0.2 (another
// address of this computer that the check refuses): whatever start-up accepts, a provider request
// made with it from the shared client never reaches that listener.
TEST_F(Endpoints, TrickyBasesNeverReachAnotherHost) {
    testing::LocalServer other;
    other.server.Get(R"(.*)", [&](const httplib::Request& request, httplib::Response& response) {
        other.record(request);
        response.set_content("{}", "application/json");
    });
    other.server.set_keep_alive_max_count(1);  // so that stopping it waits for no idle connection
    const int port = other.server.bind_to_any_port("127.0.0.2");
    ASSERT_GT(port, 0) << "no listener on 127.0.0.2";
    std::thread serving([&] { other.server.listen_after_bind(); });
    ASSERT_TRUE(testing::eventually([&] { return other.server.is_running(); })) << "the listener on 127.0.0.2";
    const std::string p = std::to_string(port);

    http::Client client;
    const auto reach = [&](const std::string& url) {
        try {
            client.send(http::Request(http::Method::get, url).timeout(std::chrono::seconds(5)));
        } catch (const Error&) {}
    };
    // The listener answers what is sent to it.
    reach("http://127.0.0.2:" + p + "/v1/models");
    ASSERT_EQ(other.count(), 1u);

    struct Tricky {
        std::string base;
        bool accepted;
    };
    const Tricky cases[] = {
        {"http://127.0.0.1\\@127.0.0.2:" + p + "/v1", true},  // "\\" ends the authority for us
        {"http://localhost\\@127.0.0.2:" + p + "/v1", true},
        {"http://127.0.0.1:" + p + "\\@127.0.0.2:" + p + "/v1", true},
        {" HTTP://127.0.0.1\\@127.0.0.2:" + p + "/v1", true},
        {"http://127.0.0.1#@127.0.0.2:" + p + "/v1", true},
        {"http://127.0.0.1?@127.0.0.2:" + p + "/v1", true},
        {"http://127.0.0.1%2e:" + p + "/v1", true},  // "127.0.0.1." is 127.0.0.1
        {"http://127.0.0.1@127.0.0.2:" + p + "/v1", false},
        {"http://127.0.0.2:" + p + "@127.0.0.1/v1", false},  // user information
        {"http://u:pw@127.0.0.1:" + p + "/v1", false},
        {"http://127.0.0.1\t@127.0.0.2:" + p + "/v1", false},  // tabs are dropped
        {"http://127.0.0.1\n@127.0.0.2:" + p + "/v1", false},
        {"http://127.0.0.%32:" + p + "/v1", false},  // percent-encoded digits and dots
        {"http://127%2e0%2e0%2e2:" + p + "/v1", false},
        {"http://127.0.0.1%40127.0.0.2:" + p + "/v1", false},
        {"http://2130706434:" + p + "/v1", false},  // IPv4 forms of 127.0.0.2
        {"http://0x7f.2:" + p + "/v1", false},
        {"http://127.2:" + p + "/v1", false},
        {"http://0177.0.0.02:" + p + "/v1", false},
        {"http:\\\\127.0.0.2:" + p + "/v1", false},
        {"http:/127.0.0.2:" + p + "/v1", false},
    };
    for (const Tricky& c : cases) {
        SCOPED_TRACE(c.base);
        write(json::dump(nlohmann::json{{"kimi", c.base}}));
        std::unique_ptr<AppState> state;
        try {
            state = open_state((dir_ / "data").string(), "app.test");
        } catch (const Error& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("PELLUMBRAX_ENDPOINTS: service `kimi`", 0), 0u) << e.what();
            continue;
        }
        EXPECT_TRUE(c.accepted) << state->endpoints.base(ai::ApiProvider::kimi);
        http::Request request = ai::ApiProvider(ai::ApiProvider::kimi)
                                    .request(state->endpoints, http::Method::get, "/models", ai::ApiKey{"k"});
        request.timeout(std::chrono::seconds(5));
        try {
            state->web_client->send(request);
        } catch (const Error&) {}
    }
    EXPECT_EQ(other.count(), 1u);
    other.server.stop();
    serving.join();
}

TEST_F(Endpoints, StartupEndsOnARefusedFile) {
    write(R"({"grok": "https://api.x.ai/v1"})");
    try {
        open_state((dir_ / "data").string(), "app.test");
        FAIL() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PELLUMBRAX_ENDPOINTS: service `grok` must point at this computer (127.0.0.1, ::1 or localhost)");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

}  // namespace
}  // namespace pellumbrax::app
