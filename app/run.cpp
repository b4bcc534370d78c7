// Start-up: the context on a thread with an 8 MiB stack, then the shell and its event loop.
#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "platform/error/error.hpp"
#include "platform/shell/frontend_assets.hpp"
#include "platform/shell/shell.hpp"

namespace pellumbrax::app {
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
        build.context = Context{shell::make_config(), &shell::frontend_assets()};
    } catch (const std::exception& e) {
        build.failure = error_chain(e);
    }
    return nullptr;
}

std::string working_directory() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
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

    shell::ShellOptions options;
    options.config = std::move(build.context->config);
    options.assets = build.context->assets;
    options.args.assign(argv, argv + argc);
    options.cwd = working_directory();
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    // No command exists yet: every name is refused the way the shell refuses an unknown one.
    options.dispatcher = [](shell::Invocation call) { call.reject(shell::not_found_message(call.name)); };
    options.on_second_launch = [](shell::Shell& app, const shell::Launch&) {
        if (shell::Window* main = app.window("main")) {
            main->unminimize();
            main->focus();
        }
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
