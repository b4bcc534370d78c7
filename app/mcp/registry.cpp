// Opening the MCP server registry.
#include "app/mcp/registry.hpp"

namespace pellumbrax::app::mcp {

Registry Registry::open(const std::filesystem::path& data_dir) {
    // The public registry is reached with the system's certificate store and no overall limit:
    // listings are paged by the caller, each page with its own deadline.
    http::Options options;
    options.connect_timeout = std::chrono::milliseconds(10'000);
    options.timeout = std::nullopt;
    options.certificates = http::Certificates::system;
    return Registry(data_dir / "mcp-servers.json", std::make_unique<http::Client>(options));
}

}  // namespace pellumbrax::app::mcp
