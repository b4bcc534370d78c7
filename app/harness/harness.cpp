// The headless harness: start-up without the shell, then the line protocol.
#include "app/harness/harness.hpp"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/product.hpp"
#include "app/startup.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/desktop/schemes.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/boundary.hpp"
#include "platform/url/deep_link.hpp"

namespace pellumbrax::app::harness {
namespace {

// Whole lines to the output, one writer at a time, flushed so a reader sees them at once. The
// stream is written nowhere else: the input must not be tied to it, or every read would flush it
// beside the lock.
class Lines {
public:
    explicit Lines(std::ostream& out) : out_(out) {}
    void write(std::string line) {
        line += '\n';
        std::lock_guard lock(mutex_);
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Events and opened addresses become lines. The deep-link schemes are registered with the
// desktop of the run's XDG folders, as the window does, so that a sign-in starts the same way.
class LineHost : public Host {
public:
    LineHost(Lines& lines, desktop::SchemeOwner owner) : lines_(lines), owner_(std::move(owner)) {}
    void emit(std::string_view event, const nlohmann::json& payload) override { emit_raw(event, json::dump(payload)); }
    void emit_raw(std::string_view event, std::string compact_json) override {
        lines_.write("{\"event\":" + runtime::json_string(event) + ",\"payload\":" + compact_json + "}");
    }
    void open_url(const std::string& url) override { emit("harness-open-url", url); }
    bool schemes_registered() override { return desktop::schemes_registered(owner_); }
    void register_schemes() override { desktop::register_schemes(owner_, desktop::self_exe()); }

private:
    Lines& lines_;
    desktop::SchemeOwner owner_;
};

// Counts calls not yet answered, so the end of input can wait for them.
class Pending {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t count_ = 0;
};

// Every channel key a command may declare. A request need not pass them: the harness attaches each
// one it leaves out, and reports a channel's messages under its key.
constexpr std::string_view channel_keys[] = {"onProgress", "onPreview", "onEvent", "onActivity",
                                             "onTool",     "onReady",   "onApproval"};

std::map<std::uint64_t, std::string> attach_channels(Request& request) {
    std::map<std::uint64_t, std::string> keys;
    if (request.bytes || !request.args.is_object()) return keys;
    std::uint64_t next = 1u << 30;  // above the ids a client would choose
    for (const std::string_view key : channel_keys) {
        const std::string name(key);
        auto it = request.args.find(name);
        if (it == request.args.end() || it->is_null()) {
            request.args[name] = {{"__pellumbraxChannel", next}};
            keys[next++] = name;
        } else if (it->is_object() && it->contains("__pellumbraxChannel") &&
                   (*it)["__pellumbraxChannel"].is_number_unsigned()) {
            keys[(*it)["__pellumbraxChannel"].get<std::uint64_t>()] = name;
        }
    }
    return keys;
}

// The longest request id echoed; a longer one is refused as unreadable.
constexpr size_t max_id_bytes = 1024;

std::string reply_line(const std::string& id, const Outcome& outcome) {
    if (!outcome.ok) return "{\"id\":" + id + ",\"err\":" + runtime::json_string(outcome.body) + "}";
    if (outcome.bytes) return "{\"id\":" + id + ",\"bytes\":\"" + crypto::base64(outcome.body) + "\"}";
    return "{\"id\":" + id + ",\"ok\":" + outcome.body + "}";
}

}  // namespace

int serve(int argc, char** argv, std::istream& in, std::ostream& out) {
    const std::vector<std::string>& schemes = product::deep_link_schemes();
    Application app;
    std::optional<Startup> startup;
    try {
        startup.emplace(product::identifier);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", error_chain(e).c_str());
        return 101;
    }
    try {
        startup->set_up(app, std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while setting up Pellumbrax: %s\n", error_chain(e).c_str());
        return 101;
    }

    Lines lines(out);
    LineHost host(lines, {startup->identifier(), std::string(product::name), schemes});
    app.host = &host;
    Pending pending;
    in.tie(nullptr);
    // Deep links are handled by tasks; the end of input waits for them as for replies.
    auto links = [&](std::vector<std::string> given) {
        pending.add();
        handle_browser_sign_in(app, schemes, std::move(given), [&pending] { pending.done(); });
    };
    if (auto link = url::deep_link_from_args(std::vector<std::string>(argv, argv + argc), schemes)) links({*link});

    std::string text;
    while (std::getline(in, text)) {
        if (text.empty()) continue;
        std::string id = "null";
        Request request;
        try {
            const nlohmann::json line = json::parse(text);
            if (!line.is_object()) throw Error("a request is a JSON object");
            if (auto it = line.find("id"); it != line.end()) {
                const std::optional<std::string_view> raw = json::raw_member(text, "id");
                const std::string written = it->is_number() && raw ? std::string(*raw) : json::dump(*it);
                if (written.size() > max_id_bytes)
                    throw Error("a request id is at most " + std::to_string(max_id_bytes) + " bytes long");
                id = written;
            }
            if (auto link = line.find("deepLink"); link != line.end() && !line.contains("cmd")) {
                if (!link->is_string() || !url::is_deep_link(link->get<std::string>(), schemes))
                    throw Error("\"deepLink\" must be a URL of the application's schemes");
                links({link->get<std::string>()});
                lines.write(reply_line(id, Outcome{true, "null", false}));
                continue;
            }
            const auto cmd = line.find("cmd");
            if (cmd == line.end() || !cmd->is_string()) throw Error("a request needs \"cmd\" as a string");
            request.name = cmd->get<std::string>();
            if (auto it = line.find("args"); it != line.end()) {
                request.args = *it;
                if (const std::optional<std::string_view> raw = json::raw_member(text, "args")) request.args_text = std::string(*raw);
            }
            if (auto it = line.find("bytes"); it != line.end()) {
                std::optional<std::string> bytes = it->is_string() ? crypto::base64_decode(it->get<std::string>()) : std::nullopt;
                if (!bytes) throw Error("\"bytes\" must be Base64 text");
                request.bytes = std::move(bytes);
                request.args = nlohmann::json::object();
            }
            request.window_label = "main";
            if (auto it = line.find("window"); it != line.end()) {
                if (!it->is_string()) throw Error("\"window\" must be a string");
                request.window_label = it->get<std::string>();
            }
        } catch (const std::exception& e) {
            lines.write(reply_line(id, Outcome{false, error_chain(e), false}));
            continue;
        }
        auto keys = std::make_shared<std::map<std::uint64_t, std::string>>(attach_channels(request));
        request.channels = [&lines, id, keys](std::uint64_t channel) {
            const auto key = keys->find(channel);
            const std::string name = key == keys->end() ? std::to_string(channel) : runtime::json_string(key->second);
            return runtime::Channel(channel, [&lines, id, name](std::string message) {
                lines.write("{\"id\":" + id + ",\"channel\":" + name + ",\"message\":" + message + "}");
            });
        };
        request.answer = [&lines, &pending, id](Outcome outcome) {
            lines.write(reply_line(id, outcome));
            pending.done();
        };
        const std::string name = request.name;
        pending.add();
        if (!handle(app, std::move(request))) {
            lines.write(reply_line(id, Outcome{false, runtime::not_found_message(name), false}));
            pending.done();
        }
    }
    pending.wait();
    app.tasks.shutdown();  // before the lines and the host it writes through go
    return 0;
}

}  // namespace pellumbrax::app::harness
