// The address rule of the account service: an absolute https URL (http only for this computer)
// with a host, an optional port and a path ending in exactly one "/", and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace pellumbrax::app {

// The normalised address, or Error with the rule's message (the parser's reason as its cause).
std::string sync_url(std::string_view text);

}  // namespace pellumbrax::app
