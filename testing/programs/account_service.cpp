// pellumbrax-account-service: the account service's stand-in as a program (see
// testing/account_service/account_service.hpp for its paths).
#include <cstdio>
#include <string>

#include "testing/account_service/account_service.hpp"
#include "testing/programs/serve.hpp"

int main(int argc, char** argv) {
    using namespace pellumbrax::testing;
    block_stop_signals();
    try {
        AccountService service;
        nlohmann::json tokens = nlohmann::json::object();
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg != "--user" || i + 3 >= argc) {
                std::fprintf(stderr, "usage: pellumbrax-account-service [--user ID NAME EMAIL]...\n");
                return 2;
            }
            const std::string id = argv[i + 1];
            tokens[id] = service.add_user({id, argv[i + 2], argv[i + 3], std::nullopt});
            i += 3;
        }
        serve_until_stopped(nlohmann::json({{"api", service.api_base()},
                                            {"apiRoot", service.api_base(AccountService::Layout::root)},
                                            {"web", service.web_base()},
                                            {"tokens", tokens}})
                                .dump());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellumbrax-account-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
