// pellumbrax-chatgpt-auth: the ChatGPT sign-in service's stand-in as a program (see
// testing/chatgpt_auth/chatgpt_auth.hpp for its paths).
#include <cstdio>
#include <string>

#include "testing/chatgpt_auth/chatgpt_auth.hpp"
#include "testing/programs/serve.hpp"

int main(int argc, char** argv) {
    using namespace pellumbrax::testing;
    block_stop_signals();
    try {
        std::string resource;
        ChatGptAuth::User user;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--resource" && i + 1 < argc) {
                resource = argv[++i];
            } else if (arg == "--user" && i + 2 < argc) {
                user.subject = argv[i + 1];
                user.email = argv[i + 2];
                i += 2;
            } else {
                resource.clear();
                break;
            }
        }
        if (resource.empty()) {
            std::fprintf(stderr, "usage: pellumbrax-chatgpt-auth --resource API_BASE [--user SUB EMAIL]\n");
            return 2;
        }
        ChatGptAuth auth(resource);
        auth.sign_in_as(user);
        serve_until_stopped(nlohmann::json({{"origin", auth.origin()}}).dump());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellumbrax-chatgpt-auth: %s\n", e.what());
        return 1;
    }
    return 0;
}
