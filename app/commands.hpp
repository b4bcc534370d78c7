// The command table: the one handler of every named command of the interface, usable without
// the shell. A command reads its arguments by key, runs on the calling thread (the short main-
// thread commands) or as a detached task, holds the write lock where it writes, and answers once
// with compact JSON, raw bytes, or one error text "outer: cause: cause".
//
//   Application app;  app.state = open_state(...);  app.host = &host;
//   Outcome o = dispatch(app, "get_project", {{"id", "p"}}, "main").wait();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/projects/commands.hpp"
#include "app/state.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/guarded.hpp"
#include "platform/runtime/one_shot.hpp"
#include "platform/runtime/task_pool.hpp"

namespace pellumbrax::app {

// What commands may ask of the program around them: the window's shell, or the harness.
class Host {
public:
    virtual ~Host() = default;
    // A global event to every page (any thread).
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // The same for a payload already written as compact JSON, such as a record in its declared
    // key order (a generic value would have its keys sorted).
    virtual void emit_raw(std::string_view event, std::string compact_json) {
        emit(event, pellumbrax::json::parse(compact_json));
    }
    // A web address in the desktop's default handler.
    virtual void open_url(const std::string& url) = 0;
    // Whether the desktop hands links of the program's deep-link schemes to this program, and
    // making it so (throws Error). A host without a desktop of its own (a test's) has them.
    virtual bool schemes_registered() { return true; }
    virtual void register_schemes() {}
    // Gives the window "main" the input focus when there is one; failures are ignored.
    virtual void focus_main() {}
};

// Everything the table serves from. The task pool is the last member, so it is stopped and
// joined before the state it uses goes away.
struct Application {
    std::unique_ptr<AppState> state;  // registered by set-up, before any command is served
    Host* host = nullptr;
    // The outcome of this process's own command-line import, taken once by the interface.
    runtime::Guarded<std::optional<projects::ImportEvent>> startup_import{"startup import mutex"};
    runtime::TaskPool tasks;
};

// The answer of one call: ok with a compact JSON body (or raw bytes), or an error text.
struct Outcome {
    bool ok = false;
    std::string body;
    bool bytes = false;

    bool operator==(const Outcome&) const = default;
};

using ChannelOpener = std::function<runtime::Channel(std::uint64_t id)>;

struct Request {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    // The arguments as the caller wrote them, when it sent text: a generic value sorts the keys
    // of its objects, and a value passed on unchanged must keep their order.
    std::optional<std::string> args_text;
    std::optional<std::string> bytes;  // the payload, when the caller sent raw bytes
    std::string window_label;
    ChannelOpener channels;               // for the channel arguments; none: messages dropped
    std::function<void(Outcome)> answer;  // called exactly once, on any thread
};

// Takes the call over and answers it (before returning for a main-thread command, later from a
// task otherwise). For a name not in the table it answers nothing and returns false.
bool handle(Application& app, Request request);

// handle, with "Command {} not found" for a name not in the table, the outcome in a slot.
runtime::OneShot<Outcome> dispatch(Application& app, std::string name, nlohmann::json args, std::string window_label,
                                   ChannelOpener channels = {}, std::optional<std::string> bytes = std::nullopt);

struct CommandInfo {
    std::string_view name;
    bool main_thread = false;
    bool write_lock = false;  // held for the whole work
};

// The table's rows, in the order of its families (see app/rows.hpp).
std::span<const CommandInfo> commands();

}  // namespace pellumbrax::app
