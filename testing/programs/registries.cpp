// pellumbrax-registries: the MCP Registry and the static lists of testing/registries as a program.
// Its one argument is a JSON file {"registry": [RegistryEntry...], "files": {path: text}}; it
// prints {"registry": url, "lists": url} when both listen and serves until its input closes.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/programs/serve.hpp"
#include "testing/registries/registries.hpp"

int main(int argc, char** argv) {
    using namespace pellumbrax::testing;
    block_stop_signals();
    if (argc != 2) {
        std::fprintf(stderr, "usage: pellumbrax-registries FIXTURE.json\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        std::stringstream text;
        text << in.rdbuf();
        const nlohmann::json fixture = nlohmann::json::parse(text.str());
        McpRegistry registry(fixture.value("registry", std::vector<nlohmann::json>{}));
        StaticFiles lists;
        if (fixture.contains("files"))
            for (const auto& [path, body] : fixture.at("files").items()) lists.put(path, body.get<std::string>());
        serve_until_stopped(nlohmann::json({{"registry", registry.url()}, {"lists", lists.url()}}).dump());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellumbrax-registries: %s\n", e.what());
        return 1;
    }
    return 0;
}
