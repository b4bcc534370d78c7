// A call of the page as a request of the command table, answered through the shell's reply.
#include "app/window/bridge.hpp"

namespace pellumbrax::app::window {

Request request_of(const shell::Invocation& call) {
    Request request;
    request.name = call.name;
    request.args = call.args;
    if (!call.args_text.empty()) request.args_text = call.args_text;
    request.bytes = call.bytes;
    request.window_label = call.window_label;
    request.channels = [call](std::uint64_t id) {
        shell::Channel channel = call.channel(id);
        return runtime::Channel(id, [channel](std::string message) { channel.send_raw(message); });
    };
    request.answer = [reply = call.reply](Outcome outcome) {
        if (!outcome.ok)
            reply.reject(outcome.body);
        else if (outcome.bytes)
            reply.resolve_bytes(outcome.body);
        else
            reply.resolve_raw(outcome.body);
    };
    return request;
}

}  // namespace pellumbrax::app::window
