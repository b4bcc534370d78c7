// The test-only seam that points outside services at fakes on this computer.
//
// PELLUMBRAX_ENDPOINTS names a JSON file holding one object: service name -> base URL. Every URL
// must be http or https with the host 127.0.0.1, [::1] or localhost; anything else ends start-up.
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
// Subsystems built later (OAuth sign-in, the MCP registry) add their names to this list. Names not
// listed are kept but read by nobody.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellumbrax::app {

struct ServiceEndpoints {
    std::map<std::string, std::string, std::less<>> bases;  // service name -> base URL as written

    // Reads the file PELLUMBRAX_ENDPOINTS names (empty when the variable is unset). Throws Error
    // naming the variable and, for a refused address, the service.
    static ServiceEndpoints from_environment();
    // Checks the text of such a file.
    static ServiceEndpoints from_json(std::string_view text);

    std::optional<std::string> base(std::string_view service) const;
};

}  // namespace pellumbrax::app
