// Start-up: the override and the profile identifier, the context on a thread with an 8 MiB
// stack, then the shell with its set-up step and the command table, and its event loop.
#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/imports.hpp"
#include "app/startup.hpp"
#include "platform/error/error.hpp"
#include "platform/runtime/boundary.hpp"
#include "platform/shell/frontend_assets.hpp"
#include "platform/shell/shell.hpp"

namespace pellumbrax::app {
namespace {

// The result of build_context, kept together until run moves the configuration into ShellOptions.
// The asset table is only pointed at, so it has to outlive this struct.
struct Context {
    shell::Config config;
    const shell::AssetTable* assets = nullptr;
};

// Passed by address to the building thread and read back after the join. An empty context means
// the build failed, and failure then holds the text to print.
struct ContextBuild {
    std::optional<Context> context;
    std::string failure;
};

// Has the signature pthread_create asks for, so its result travels through data and the returned
// pointer is unused. A std::exception becomes text here, because one leaving the thread's start
// function would end the process before run could print it.
void* build_context(void* data) {
    auto& build = *static_cast<ContextBuild*>(data);
    try {
        build.context = Context{shell::make_config(), &shell::frontend_assets()};
    } catch (const std::exception& e) {
        build.failure = error_chain(e);
    }
    return nullptr;
}

// The shell hands it to a running instance; an unreadable one is reported by set-up's import.
std::string launch_directory() {
    // An Error yields an empty string, so an unreadable working directory doesn't stop the launch.
    try {
        return working_directory();
    } catch (const Error&) {
        return std::string();
    }
}

// Holds a reference to the shell pointer rather than the pointer itself, so the host can be built
// while that pointer is still null. Both calls dereference it, so neither may be made before the
// set-up step has stored the shell.
class ShellHost : public Host {
public:
    explicit ShellHost(shell::Shell*& shell) : shell_(shell) {}
    void emit(std::string_view event, const nlohmann::json& payload) override { shell_->emit(event, payload); }
    void open_url(const std::string& url) override { shell_->open_url(url); }

private:
    shell::Shell*& shell_;
};

// Turns a shell call into the command table's request. The lambdas hold their own copies of the
// call and its reply, so they stay usable after the caller's Invocation is gone.
Request request_of(const shell::Invocation& call) {
    Request request;
    request.name = call.name;
    request.args = call.args;
    request.bytes = call.bytes;
    request.window_label = call.window_label;
    request.channels = [call](std::uint64_t id) {
        shell::Channel channel = call.channel(id);
        return runtime::Channel(id, [channel](std::string message) { channel.send_raw(message); });
    };
    // Failure is tested first: a failed outcome is rejected with its body even if its bytes flag
    // is set.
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

// The last set-up step: browser sign-in completions, in the deep link this launch was given and
// in those opened while the program runs, go to the account.
void listen_for_browser_sign_in(shell::Shell& app, Application& application) {
    // Reads application.state each time a link arrives, so the state must be in place before this
    // function runs. Links that browser_sign_in_of doesn't recognise are dropped.
    auto hand_over = [&application, schemes = app.config().deep_link_schemes](const std::string& link) {
        if (auto sign_in = account::browser_sign_in_of(link, schemes))
            application.state->account.complete_browser_sign_in(*sign_in);
    };
    app.on_deep_link(hand_over);
    if (const std::optional<std::string>& first = app.start_deep_link()) hand_over(*first);
}

}  // namespace

int run(int argc, char** argv) {
    const std::optional<std::string> override_path = data_dir_override();

    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, so the message is made
    // from the returned value.
    const int created = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
        return 101;
    }
    // The join must come before build is read: until then the other thread may still be writing to
    // it.
    pthread_join(thread, nullptr);
    if (!build.context) {
        std::fprintf(stderr, "creating the generated context failed: %s\n", build.failure.c_str());
        return 101;
    }

    // The identifier is derived from the one just built, so this has to follow the join and come
    // before the configuration is moved into the options.
    if (override_path) {
        try {
            build.context->config.identifier = profile_identifier(build.context->config.identifier, *override_path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", error_chain(e).c_str());
            return 101;
        }
    }

    // The application lives as long as the process: tasks may still run when the loop ends.
    static Application application;
    static shell::Shell* current = nullptr;
    static ShellHost host(current);
    application.host = &host;

    shell::ShellOptions options;
    options.config = std::move(build.context->config);
    options.assets = build.context->assets;
    options.args.assign(argv, argv + argc);
    options.cwd = launch_directory();
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    // The lambda captures nothing; it can name application because that object is static. A false
    // result from handle means the command wasn't taken, and the call is then rejected here so
    // that it still gets an answer.
    options.dispatcher = [](shell::Invocation call) {
        if (!handle(application, request_of(call))) call.reject(runtime::not_found_message(call.name));
    };
    options.on_second_launch = [](shell::Shell& app, const shell::Launch& launch) {
        // Without a main window there is nothing to raise, but the second launch's arguments are
        // forwarded all the same.
        if (shell::Window* main = app.window("main")) {
            main->unminimize();
            main->focus();
        }
        imports::forward(application, launch.args, launch.cwd);
    };
    // Copies options.args, so it must be assigned after the arguments are filled in. The options
    // themselves are moved away before set-up can use them.
    options.setup = [override_path, args = options.args](shell::Shell& app) {
        current = &app;
        // The state stays local until the start-up import has finished, and is published after the
        // import's result. If opening or importing throws, application.state is left untouched.
        // Sign-in comes last because it uses the published state.
        std::unique_ptr<AppState> state = open_state(override_path, app.config().identifier);
        std::optional<projects::ImportEvent> imported = imports::startup(*state, args);
        application.startup_import.replace(std::move(imported));
        application.state = std::move(state);
        listen_for_browser_sign_in(app, application);
    };

    std::unique_ptr<shell::Shell> app;
    try {
        app = shell::Shell::build(std::move(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "could not start Pellumbrax: %s\n", error_chain(e).c_str());
        return 101;
    }
    if (!app) return 0;  // handed over to the running instance
    return app->run();
}

}  // namespace pellumbrax::app
