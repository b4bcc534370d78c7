// Devices shared by the command-table tests: a host that ignores what it is told, a recorder of
// the messages sent on a call's channels, and the checks of a call's outcome.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.hpp"

namespace pellumbrax::app::command_testing {

class QuietHost : public Host {
public:
    void emit(std::string_view, const nlohmann::json&) override {}
    void open_url(const std::string&) override {}
};

// Every message of every channel, as sent and with the time it arrived.
class Channels {
public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        std::uint64_t channel;
        std::string text;
        Clock::time_point at;
    };

    ChannelOpener opener() {
        return [this](std::uint64_t id) {
            return runtime::Channel(id, [this, id](std::string text) {
                std::lock_guard lock(mutex_);
                messages_.push_back({id, std::move(text), Clock::now()});
            });
        };
    }
    std::vector<Message> messages_of(std::uint64_t channel) {
        std::lock_guard lock(mutex_);
        std::vector<Message> out;
        for (const Message& m : messages_)
            if (m.channel == channel) out.push_back(m);
        return out;
    }
    // As sent, so that key order shows.
    std::vector<std::string> texts_of(std::uint64_t channel) {
        std::vector<std::string> out;
        for (Message& m : messages_of(channel)) out.push_back(std::move(m.text));
        return out;
    }
    std::vector<nlohmann::json> of(std::uint64_t channel) {
        std::vector<nlohmann::json> out;
        for (const Message& m : messages_of(channel)) out.push_back(nlohmann::json::parse(m.text));
        return out;
    }
    // Waits until the channel holds `count` messages; fails naming the channel otherwise.
    std::vector<nlohmann::json> wait_for(std::uint64_t channel, std::size_t count) {
        using namespace std::chrono_literals;
        const auto until = Clock::now() + 20s;
        while (messages_of(channel).size() < count) {
            if (Clock::now() > until) {
                ADD_FAILURE() << "channel " << channel << " never held " << count << " messages";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return of(channel);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// The result of a call that must succeed (null after failing the test).
inline nlohmann::json expect_ok(const Outcome& o, std::string_view name) {
    EXPECT_TRUE(o.ok) << name << ": " << o.body;
    return o.ok ? nlohmann::json::parse(o.body) : nlohmann::json();
}
// The error text of a call that must fail.
inline std::string expect_error(const Outcome& o, std::string_view name) {
    EXPECT_FALSE(o.ok) << name << ": " << o.body;
    return o.body;
}

}  // namespace pellumbrax::app::command_testing
