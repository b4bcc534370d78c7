// One call as a command's body sees it: its arguments read by key with the boundary's refusals,
// its channels, the calling window, the state, the host and the write lock.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/store/stored_project.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app {

// An argument refused before the command runs.
class ArgumentError : public Error {
public:
    using Error::Error;
};

class Call {
public:
    Call(Application& app, const Request& request) : app_(app), request_(request) {}

    // A required key: absent is "command C missing required key K". Null is a value like any other,
    // read as T: refused with the reader's own message for a record or a string, and handed over
    // as given where T takes any JSON.
    template <class T>
    T arg(std::string_view key) {
        const nlohmann::json* value = find(key);
        if (value == nullptr) refuse(key, "command " + request_.name + " missing required key " + std::string(key));
        return read<T>(key, *value);
    }
    // An optional key: absent or null reads as not given.
    template <class T>
    std::optional<T> optional(std::string_view key) {
        const nlohmann::json* value = find(key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        return read<T>(key, *value);
    }
    // A required key's value as compact JSON text with its keys in the order the caller wrote
    // them (for a value passed on unchanged); refused as `arg` refuses.
    std::string arg_text(std::string_view key);
    // A channel argument: {"__pellumbraxChannel": N}.
    runtime::Channel channel(std::string_view key);

    const std::string& window() const { return request_.window_label; }
    const std::optional<std::string>& bytes() const { return request_.bytes; }
    AppState& state() { return *app_.state; }
    Application& app() { return app_; }
    Host& host();

    // Taken after every argument was read; kept until the command's answer is ready.
    runtime::FifoLock::Guard write_lock();
    // The same, waiting on this thread instead of running the command again from its start: for
    // a command whose work before the lock must happen once (registering, sending on a channel).
    runtime::FifoLock::Guard write_lock_in_place();
    bool took_write_lock() const { return took_write_lock_; }

private:
    // The key's value, null included; nullptr when the key is absent.
    const nlohmann::json* find(std::string_view key);
    [[noreturn]] void refuse(std::string_view key, const std::string& message) const {
        throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + request_.name + "`: " + message);
    }
    template <class T>
    T read(std::string_view key, const nlohmann::json& value) {
        try {
            return json::from_value<T>(value);
        } catch (const std::exception& e) {
            refuse(key, e.what());
        }
    }

    Application& app_;
    const Request& request_;
    bool took_write_lock_ = false;
};

// Results.
inline Outcome null_result() { return {true, "null", false}; }
inline Outcome value_result(const nlohmann::json& value) { return {true, json::dump(value), false}; }
template <class T>
Outcome record_result(const T& value) {
    return {true, json::to_text(value), false};
}
// Most project commands answer with the whole stored project.
inline Outcome record_result(const store::StoredProject& value) { return {true, store::stored_project_text(value), false}; }
// A reply already written as text.
inline Outcome text_result(std::string text) { return {true, std::move(text), false}; }

// The refusal of a command whose subsystem is not part of this build yet.
[[noreturn]] void not_available(std::string_view subsystem);

}  // namespace pellumbrax::app
