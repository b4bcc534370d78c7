// The MCP server registry as start-up opens it: the server list file in the data directory and
// the registry's own HTTP client. Listing, adding and probing servers build on it.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/http/client.hpp"

namespace pellumbrax::app::mcp {

class Registry {
public:
    // The client's failure is returned unchanged.
    static Registry open(const std::filesystem::path& data_dir);

    const std::filesystem::path& file() const { return file_; }
    const http::Client& client() const { return *client_; }

private:
    Registry(std::filesystem::path file, std::unique_ptr<http::Client> client)
        : file_(std::move(file)), client_(std::move(client)) {}
    std::filesystem::path file_;
    std::unique_ptr<http::Client> client_;
};

}  // namespace pellumbrax::app::mcp
