// The test-only seam that points outside services at fakes on this computer.
//
// PELLUMBRAX_ENDPOINTS names a JSON file holding one object: service name -> base URL. Every URL
// must be http or https with the host 127.0.0.1, [::1] or localhost and no user name or password;
// anything else ends start-up. A base is kept as the serialisation of the address that was checked.
// Unset, every subsystem uses its normal addresses. All service names live here:
//
//   "openai"      OpenAI API base, e.g. "http://127.0.0.1:PORT/v1" (no trailing "/"; the same base the provider
//                 table uses: requests go to <base>/responses, <base>/models, ...).
//   "chatgpt"     A ChatGPT account's Responses calls. They share the "openai" slot of the
//                 provider table, so this name is accepted but changes nothing; point "openai"
//                 at the fake instead.
//   "claude"      e.g. "http://127.0.0.1:PORT/v1"
//   "kimi"        e.g. "http://127.0.0.1:PORT/v1"
//   "grok"        e.g. "http://127.0.0.1:PORT/v1"
//   "gemini"      e.g. "http://127.0.0.1:PORT/v1beta"
//   "openrouter"  e.g. "http://127.0.0.1:PORT/api/v1"
//   "account-api" The account service API, e.g. "http://127.0.0.1:PORT/api/" (the address rule
//                 of the account service applies: a path ending in "/"). Wins over
//                 PELLUMBRAX_API_URL and the built-in address.
//   "account-web" The account web pages, e.g. "http://127.0.0.1:PORT/". Wins over
//                 PELLUMBRAX_WEB_URL and the built-in address.
//
// The services below are given as whole addresses in the program (an authorization page, a token
// endpoint, a download). For them the base replaces the scheme, host and port of that address, and
// the address's own path is appended to the base's path: with the base "http://127.0.0.1:P/g",
// "https://accounts.google.com/o/oauth2/v2/auth" becomes "http://127.0.0.1:P/g/o/oauth2/v2/auth"
// (`ServiceEndpoints::address`). Where an address also appears inside a request or a check (an
// issuer to expect, a `resource` to send, the host a revocation address must have), the replaced
// address is the one used there too.
//
//   "google-accounts"  Google's authorization page (accounts.google.com).
//   "google-oauth2"    Google's token endpoint (oauth2.googleapis.com).
//   "openrouter-web"   OpenRouter's sign-in page; its key exchange uses the "openrouter" API base.
//   "chatgpt-auth"     The ChatGPT sign-in service: authorization, token, key set, revocation.
//   "chatgpt-web"      The ChatGPT web pages the program opens.
//   "mcp-registry"     The MCP server registry API, and the server endpoints its listings give
//                      when one is connected.
//   "mcp-lists"        The two public Markdown lists of MCP servers, and the server endpoints
//                      they list when one is connected.
//   "node-dist"        The Node.js download (archives and their checksum file).
//   "npm-registry"     The npm registry the private Node runtime installs packages from.
//   <catalogue id>     Each remote server of the built-in MCP catalogue, under its catalogue id.
//
// Names not listed are kept but read by nobody.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellumbrax::app {

struct ServiceEndpoints {
    std::map<std::string, std::string, std::less<>> bases;  // service name -> base URL, serialised

    // Reads the file PELLUMBRAX_ENDPOINTS names (empty when the variable is unset). Throws Error
    // naming the variable and, for a refused address, the service.
    static ServiceEndpoints from_environment();
    // Checks the text of such a file.
    static ServiceEndpoints from_json(std::string_view text);

    std::optional<std::string> base(std::string_view service) const;

    // The address to call in place of `address` (an absolute http or https URL): unchanged when
    // the service has no base; otherwise the base's scheme, host and port and the base's path
    // followed by the address's path, query and fragment.
    std::string address(std::string_view service, std::string_view address) const;
};

}  // namespace pellumbrax::app
