// pellumbrax-fake-provider: the scripted model providers as a program (see
// testing/fake_provider/fake_provider.hpp for the script and the control paths).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_provider/fake_provider.hpp"
#include "testing/programs/serve.hpp"

int main(int argc, char** argv) {
    using namespace pellumbrax::testing;
    block_stop_signals();
    std::string endpoints_file;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--endpoints" && i + 1 < argc) endpoints_file = argv[++i];
        else if (script.empty() && !arg.starts_with("--")) script = arg;
        else {
            std::fprintf(stderr, "usage: pellumbrax-fake-provider [--endpoints FILE] [SCRIPT.json]\n");
            return 2;
        }
    }
    try {
        FakeProvider provider;
        if (!script.empty()) {
            std::ifstream in(script);
            if (!in) throw std::runtime_error("cannot read " + script);
            std::stringstream text;
            text << in.rdbuf();
            const nlohmann::json root = nlohmann::json::parse(text.str());
            if (root.contains("turns"))
                for (const nlohmann::json& turn : root.at("turns")) provider.queue(Turn::from_json(turn));
            if (root.contains("listings"))
                for (const auto& [path, listed] : root.at("listings").items())
                    provider.listing(path, listed.at("body"), listed.value("status", 200));
        }
        if (!endpoints_file.empty()) {
            std::ofstream out(endpoints_file);
            out << provider.endpoints().dump();
            if (!out) throw std::runtime_error("cannot write " + endpoints_file);
        }
        serve_until_stopped(nlohmann::json({{"url", provider.url()}, {"endpoints", provider.endpoints()}}).dump());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellumbrax-fake-provider: %s\n", e.what());
        return 1;
    }
    return 0;
}
