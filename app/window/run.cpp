// Start-up in the window: the configuration and the interface files on a thread with an 8 MiB
// stack, the launch's data directory and identifier, then the shell with the set-up step and the
// command table, and its event loop.
#include "app/window/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/imports.hpp"
#include "app/startup.hpp"
#include "app/window/bridge.hpp"
#include "app/window/config.hpp"
#include "app/window/deep_links.hpp"
#include "platform/error/error.hpp"
#include "platform/runtime/boundary.hpp"
#include "platform/shell/frontend_assets.hpp"
#include "platform/shell/shell.hpp"

namespace pellumbrax::app::window {
namespace {

struct Context {
    shell::Config config;
    const shell::AssetTable* assets = nullptr;
};

struct ContextBuild {
    std::optional<Context> context;
    std::string failure;
};

void* build_context(void* data) {
    auto& build = *static_cast<ContextBuild*>(data);
    try {
        build.context = Context{make_config(), &shell::frontend_assets()};
    } catch (const std::exception& e) {
        build.failure = error_chain(e);
    }
    return nullptr;
}

// The shell hands it to a running instance; an unreadable one is reported by set-up's import.
std::string launch_directory() {
    try {
        return working_directory();
    } catch (const Error&) {
        return std::string();
    }
}

}  // namespace

int run(int argc, char** argv) {
    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!build.context) {
        std::fprintf(stderr, "creating the generated context failed: %s\n", build.failure.c_str());
        return 101;
    }

    std::optional<Startup> startup;
    try {
        startup.emplace(build.context->config.identifier);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", error_chain(e).c_str());
        return 101;
    }

    // The application lives as long as the process: tasks may still run when the loop ends.
    static Application application;
    static shell::Shell* current = nullptr;
    static ShellHost host(current);
    application.host = &host;

    shell::ShellOptions options;
    options.config = std::move(build.context->config);
    options.config.identifier = startup->identifier();
    options.assets = build.context->assets;
    options.args.assign(argv, argv + argc);
    options.cwd = launch_directory();
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    options.dispatcher = [](shell::Invocation call) {
        if (!handle(application, request_of(call))) call.reject(runtime::not_found_message(call.name));
    };
    options.on_second_launch = [](shell::Shell& app, const shell::Launch& launch) {
        if (shell::Window* main = app.window("main")) {
            main->unminimize();
            main->focus();
        }
        imports::forward(application, launch.args, launch.cwd);
    };
    options.setup = [startup = *startup, args = options.args](shell::Shell& app) {
        current = &app;
        startup.set_up(application, args);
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

}  // namespace pellumbrax::app::window
