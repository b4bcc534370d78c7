// What the interface is shown of a tool call: the display excerpt of a text or a value, and where
// a local program of the call ran.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace pellumbrax::map_assistant {

// The first 4,000 characters (scalar values) of a text, followed by "…" when more followed.
std::string display_excerpt(std::string_view text);
// The display excerpt of a value laid out by json::dump_pretty. A value still as the text our
// writer wrote for it (json::dump_written) is laid out from that text, only as far as the
// excerpt goes.
std::string display_excerpt_pretty(const nlohmann::json& value);

// Where a local program ran. Only the host's Linux is ever produced; "android" is not kept.
enum class ExecutionKind { linux };

struct ToolExecution {
    ExecutionKind kind = ExecutionKind::linux;
    bool operator==(const ToolExecution&) const = default;
};

constexpr auto json_describe(json::Tag<ExecutionKind>) {
    return json::enumeration<ExecutionKind>("enum ExecutionKind", {{"linux", ExecutionKind::linux}});
}
constexpr auto json_describe(json::Tag<ToolExecution>) {
    return json::record<ToolExecution>("struct ToolExecution", json::field("kind", &ToolExecution::kind));
}

}  // namespace pellumbrax::map_assistant
