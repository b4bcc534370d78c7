// The command table behind the shell: the host the commands see (events and the opener of the
// shell) and a call of the page turned into a request of the table.
#pragma once

#include "app/commands.hpp"
#include "platform/shell/shell.hpp"

namespace pellumbrax::app::window {

// Emits and opens through the shell that `shell` points to once it exists.
class ShellHost : public Host {
public:
    explicit ShellHost(shell::Shell*& shell) : shell_(shell) {}
    void emit(std::string_view event, const nlohmann::json& payload) override { shell_->emit(event, payload); }
    void emit_raw(std::string_view event, std::string compact_json) override {
        shell_->emit_raw(event, std::move(compact_json));
    }
    void open_url(const std::string& url) override { shell_->open_url(url); }
    bool schemes_registered() override { return shell_->schemes_registered(); }
    void register_schemes() override { shell_->register_schemes(); }
    void focus_main() override {
        shell_->post([shell = shell_] {
            if (shell::Window* main = shell->window("main")) main->focus();
        });
    }

private:
    shell::Shell*& shell_;
};

// The call's channels and its answer go back to the page that made it.
Request request_of(const shell::Invocation& call);

}  // namespace pellumbrax::app::window
