// Start-up and forwarded command-line imports.
#include "app/imports.hpp"

#include "app/startup.hpp"

namespace pellumbrax::app::imports {
namespace {

projects::ImportFile import_file(const AppState& state) {
    return [&state](const std::filesystem::path& path) { return state.import_file(path); };
}

}  // namespace

std::optional<projects::ImportEvent> startup(const AppState& state, const std::vector<std::string>& args) {
    const std::string cwd = working_directory();
    const std::optional<projects::CliImport> request = projects::parse_cli_import(args, cwd);
    if (!request) return std::nullopt;
    return request->run(import_file(state));
}

void forward(Application& app, const std::vector<std::string>& args, const std::string& cwd) {
    std::optional<projects::CliImport> request = projects::parse_cli_import(args, cwd);
    if (!request || !app.state) return;
    app.tasks.spawn(
        [&app, request = std::move(*request)](std::stop_token) {
            AppState& state = *app.state;
            auto lock = state.write_lock.lock();
            const std::optional<projects::ImportEvent> event = request.run(import_file(state));
            if (!event || app.host == nullptr) return;
            try {
                app.host->emit_raw("pellumbrax-import", json::to_text(*event));
            } catch (const std::exception&) {
                // Nothing more is owed to the launching process than its result file.
            }
        },
        runtime::TaskPool::AtLock::requeue);  // nothing runs before the lock: waiting holds no thread
}

}  // namespace pellumbrax::app::imports
