// Host parsing of the URL parser: domains through IDNA, IPv4 in all its forms, IPv6 literals,
// opaque hosts of other schemes. Internal to platform/url.
#pragma once

#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace pellumbrax::url {

struct ParsedHost {
    HostKind kind = HostKind::none;
    std::string text;  // serialised
};

// The host parser; `special` selects domain rules over opaque ones. Throws Error with the reason.
ParsedHost parse_host(std::string_view input, bool special);

}  // namespace pellumbrax::url
