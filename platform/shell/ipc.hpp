// Calls from the page and answers to it: the request a page sends, the invocation handed to the
// command dispatcher, per-call channels, and the ordered outbox of scripts run in the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellumbrax::shell {

// One request of the page: a command of the application ("invoke") or an operation of the shell.
struct PageRequest {
    enum class Kind { invoke, shell };
    Kind kind = Kind::invoke;
    std::uint64_t id = 0;
    std::string name;
    nlohmann::json args = nlohmann::json::object();  // an object; empty with a bytes payload
    std::string args_text;  // the same as the page wrote it (keys in its order); empty with bytes
    std::optional<std::string> bytes;
};

// A request posted as text by the script message handler:
// {"kind":"invoke"|"shell","id":N,"name":"…","args":{…}}. Throws Error on anything else.
PageRequest parse_page_request(std::string_view text);
// The query member "m" of a raw-bytes POST carries the same object; its "args" are optional
// (a shell operation's options beside the bytes).
PageRequest parse_bytes_request(std::string_view meta, std::string bytes);

// The channel id in an argument the page sent for a channel ({"__pellumbraxChannel": N}).
std::optional<std::uint64_t> channel_id_of(const nlohmann::json& value);

// Scripts to run in one page, in the order pushed, from any thread. A reloaded page starts a new
// generation; scripts pushed for an older one are dropped.
class Outbox {
public:
    using Wake = std::function<void()>;                    // schedule drain() on the main thread
    using Eval = std::function<void(const std::string&)>;  // run a script (main thread)
    Outbox(Wake wake, Eval eval);

    void push(std::uint64_t generation, std::string script);
    void drain();                  // main thread
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t next_generation();  // main thread: a new page committed
    void close();                  // the page is gone: drop everything from now on

private:
    struct Item {
        std::uint64_t generation;
        std::string script;
    };
    Wake wake_;
    Eval eval_;
    std::mutex mutex_;
    std::deque<Item> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
    std::atomic<std::uint64_t> generation_{1};
};

// A per-call channel: cheap to copy, safe from any thread; messages arrive in the order sent.
class Channel {
public:
    Channel() = default;
    Channel(std::shared_ptr<Outbox> outbox, std::uint64_t generation, std::uint64_t id);
    std::uint64_t id() const { return id_; }
    void send(const nlohmann::json& message) const;  // invalid UTF-8 is replaced
    void send_raw(std::string_view compact_json) const;  // text that is already compact JSON

private:
    std::shared_ptr<Outbox> outbox_;
    std::uint64_t generation_ = 0;
    std::uint64_t id_ = 0;
};

// The one-shot answer of a call: the first resolve or reject wins, later ones are ignored; a
// call whose copies are all dropped unanswered stays pending in the page.
class Reply {
public:
    Reply() = default;
    Reply(std::shared_ptr<Outbox> outbox, std::uint64_t generation, std::uint64_t id);
    // Serialises compactly; a value that does not serialise rejects with the serialiser's message.
    void resolve(const nlohmann::json& result) const;
    void resolve_raw(std::string_view compact_json) const;
    void resolve_bytes(std::string_view bytes) const;
    void reject(std::string_view message) const;
    bool answered() const;

private:
    bool claim() const;
    struct State;
    std::shared_ptr<State> state_;
};

// One call of a command, as the shell hands it to the dispatcher. Copyable; safe to move to
// another thread.
struct Invocation {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::optional<std::string> bytes;  // the payload, when the page sent raw bytes
    std::string window_label;
    Reply reply;

    Channel channel(std::uint64_t id) const;
    void resolve(const nlohmann::json& result) const { reply.resolve(result); }
    void resolve_bytes(std::string_view bytes_result) const { reply.resolve_bytes(bytes_result); }
    void reject(std::string_view message) const { reply.reject(message); }

    std::shared_ptr<Outbox> outbox;
    std::uint64_t generation = 0;
    std::string args_text;  // the arguments as the page wrote them; empty with a bytes payload
};

using Dispatcher = std::function<void(Invocation)>;

// The scripts that answer the page (run by the Outbox).
std::string reply_script(std::uint64_t id, bool ok, std::string_view value_json, bool bytes);
std::string channel_script(std::uint64_t id, std::string_view message_json);
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace pellumbrax::shell
