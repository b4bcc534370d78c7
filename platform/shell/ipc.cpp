// Parsing of page requests and the ordered road of answers back to the page.
#include "platform/shell/ipc.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/boundary.hpp"

namespace pellumbrax::shell {
namespace {

using nlohmann::json;

std::string dump(const json& value, json::error_handler_t handler = json::error_handler_t::strict) {
    return value.dump(-1, ' ', false, handler);
}

PageRequest read_common(const json& doc) {
    if (!doc.is_object()) throw Error("IPC request is not an object");
    PageRequest r;
    const auto kind = doc.find("kind");
    if (kind == doc.end() || !kind->is_string()) throw Error("IPC request without kind");
    if (*kind == "invoke")
        r.kind = PageRequest::Kind::invoke;
    else if (*kind == "shell")
        r.kind = PageRequest::Kind::shell;
    else
        throw Error("IPC request of unknown kind");
    const auto id = doc.find("id");
    if (id == doc.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
        throw Error("IPC request without id");
    r.id = id->get<std::uint64_t>();
    const auto name = doc.find("name");
    if (name == doc.end() || !name->is_string()) throw Error("IPC request without name");
    r.name = name->get<std::string>();
    return r;
}

json parse(std::string_view text) {
    try {
        return pellumbrax::json::parse(text);
    } catch (const pellumbrax::json::ReadError&) {
        std::throw_with_nested(Error("IPC request is not JSON"));
    }
}

}  // namespace

PageRequest parse_page_request(std::string_view text) {
    const json doc = parse(text);
    PageRequest r = read_common(doc);
    const auto args = doc.find("args");
    if (args == doc.end() || !args->is_object()) throw Error("IPC request arguments are not an object");
    r.args = *args;
    if (const std::optional<std::string_view> raw = pellumbrax::json::raw_member(text, "args")) r.args_text = *raw;
    return r;
}

PageRequest parse_bytes_request(std::string_view meta, std::string bytes) {
    const json doc = parse(meta);
    PageRequest r = read_common(doc);
    const auto args = doc.find("args");
    if (args != doc.end() && !args->is_object()) throw Error("IPC request arguments are not an object");
    if (args != doc.end()) r.args = *args;
    r.bytes = std::move(bytes);
    return r;
}

std::optional<std::uint64_t> channel_id_of(const json& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    const auto it = value.find("__pellumbraxChannel");
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

Outbox::Outbox(Wake wake, Eval eval) : wake_(std::move(wake)), eval_(std::move(eval)) {}

void Outbox::push(std::uint64_t generation, std::string script) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || generation != generation_.load()) return;
        queue_.push_back({generation, std::move(script)});
        if (!scheduled_) wake = scheduled_ = true;
    }
    if (wake) wake_();
}

void Outbox::drain() {
    std::deque<Item> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(queue_);
        scheduled_ = false;
        if (closed_) return;
    }
    for (auto& item : items)
        if (item.generation == generation_.load()) eval_(item.script);
}

std::uint64_t Outbox::next_generation() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    return ++generation_;
}

void Outbox::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

Channel::Channel(std::shared_ptr<Outbox> outbox, std::uint64_t generation, std::uint64_t id)
    : outbox_(std::move(outbox)), generation_(generation), id_(id) {}

void Channel::send(const json& message) const {
    send_raw(dump(message, json::error_handler_t::replace));
}

void Channel::send_raw(std::string_view compact_json) const {
    if (outbox_) outbox_->push(generation_, channel_script(id_, compact_json));
}

struct Reply::State {
    std::shared_ptr<Outbox> outbox;
    std::uint64_t generation;
    std::uint64_t id;
    std::atomic<bool> answered{false};
};

Reply::Reply(std::shared_ptr<Outbox> outbox, std::uint64_t generation, std::uint64_t id)
    : state_(std::make_shared<State>()) {
    state_->outbox = std::move(outbox);
    state_->generation = generation;
    state_->id = id;
}

bool Reply::claim() const { return state_ && !state_->answered.exchange(true); }

bool Reply::answered() const { return state_ && state_->answered.load(); }

void Reply::resolve(const json& result) const {
    std::string text;
    try {
        text = dump(result);
    } catch (const std::exception& e) {
        reject(e.what());
        return;
    }
    resolve_raw(text);
}

void Reply::resolve_raw(std::string_view compact_json) const {
    if (!claim()) return;
    state_->outbox->push(state_->generation, reply_script(state_->id, true, compact_json, false));
}

void Reply::resolve_bytes(std::string_view bytes) const {
    if (!claim()) return;
    state_->outbox->push(state_->generation,
                         reply_script(state_->id, true, runtime::json_string(crypto::base64(bytes)), true));
}

void Reply::reject(std::string_view message) const {
    if (!claim()) return;
    state_->outbox->push(state_->generation, reply_script(state_->id, false, runtime::json_string(message), false));
}

Channel Invocation::channel(std::uint64_t id) const { return Channel(outbox, generation, id); }

// The bridge may be missing on a page that did not get it (a failed load): check first.
std::string reply_script(std::uint64_t id, bool ok, std::string_view value_json, bool bytes) {
    return "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(" + std::to_string(id) + "," +
           (ok ? "true" : "false") + "," + std::string(value_json) + "," + (bytes ? "true" : "false") + ");";
}

std::string channel_script(std::uint64_t id, std::string_view message_json) {
    return "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__channel(" + std::to_string(id) + "," +
           std::string(message_json) + ");";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    return "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__event(" + runtime::json_string(event) + "," +
           std::string(payload_json) + ");";
}

}  // namespace pellumbrax::shell
