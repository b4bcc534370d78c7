// Data directory, profile identifier and the set-up of the application state.
#include "app/startup.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/account/account.hpp"
#include "app/commands.hpp"
#include "app/endpoints.hpp"
#include "app/imports.hpp"
#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "core/study_links/related_cards.hpp"
#include "platform/error/error.hpp"
#include "platform/os/environment.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {

std::string working_directory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) throw Error(os::system_message(errno));
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

namespace {

store::DocumentRules model_rules() {
    store::DocumentRules rules;
    rules.validate = [](const model::Project& project) { project.validate(); };
    rules.merge_import = [](model::Project incoming, const model::Project& stored) {
        return std::move(incoming).merge_import(stored);
    };
    rules.relocate_saved_links = [](model::Project& project) { study_links::relocate_saved_links(project); };
    return rules;
}

}  // namespace

std::optional<std::string> data_dir_override() {
    for (const char* name : {"PELLUMBRAX_DATA_DIR", "VOSTREL_DATA_DIR", "QUORVANE_DATA_DIR"})
        if (std::optional<std::string> value = os::env(name)) return value;
    return std::nullopt;
}

std::string absolute_path(std::string_view path) {
    if (path.empty()) throw Error("cannot make an empty path absolute");
    std::string joined = path.front() == '/' ? std::string(path) : working_directory() + "/" + std::string(path);
    std::string out;
    size_t i = 0;
    while (i < joined.size()) {
        size_t end = joined.find('/', i);
        if (end == std::string::npos) end = joined.size();
        const std::string_view part(joined.data() + i, end - i);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        i = end + 1;
    }
    return out.empty() ? "/" : out;
}

std::string profile_identifier(std::string_view identifier, std::string_view override_path) {
    std::string absolute;
    try {
        absolute = absolute_path(override_path);
    } catch (const std::exception&) {
        rethrow_with("absolute data directory");
    }
    const std::string digest = model::fingerprint(std::string_view(unicode::to_utf8_lossy(absolute)));
    return std::string(identifier) + ".profile-" + digest.substr(0, 16);
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limit as it was, which still works
}

void keep_freed_memory() {
    // Every edit builds the map's text (hundreds of kilobytes) in fresh buffers several times;
    // handed back to the kernel after each, they fault in page by page on the next.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The sign-in origin as the services address it, without the trailing "/" an origin may not
// have in an issuer; the tokens are for the OpenAI API base model requests use.
chatgpt::Addresses chatgpt_addresses(const ServiceEndpoints& services, const ai::Endpoints& endpoints) {
    std::string origin = services.address("chatgpt-auth", chatgpt::sign_in_origin);
    while (origin.ends_with('/')) origin.pop_back();
    return {std::move(origin), endpoints.base(ai::ApiProvider::openai),
            services.address("chatgpt-web", chatgpt::web_root)};
}

std::unique_ptr<AppState> open_state(const std::optional<std::string>& override_path, std::string_view identifier) {
    raise_descriptor_limit();
    keep_freed_memory();
    // First, so a refused address file ends start-up before anything is opened.
    const ServiceEndpoints services = ServiceEndpoints::from_environment();
    const std::optional<std::string> data_home = os::data_home();
    if (!data_home) throw Error("the application data directory cannot be resolved: no home directory");
    const std::filesystem::path data_dir =
        override_path ? std::filesystem::path(*override_path) : std::filesystem::path(*data_home) / std::string(identifier);

    store::Store store = store::Store::open(data_dir / store::database_file_name, model_rules());
    auto web_client = std::make_unique<http::Client>(http::Options{});  // 12 s connect, 115 s, bundled roots
    // A ChatGPT account's calls use the "openai" slot, so "chatgpt" has no slot of its own.
    ai::Endpoints endpoints = ai::Endpoints::public_apis();
    for (ai::ApiProvider provider : ai::ApiProvider::all())
        if (std::optional<std::string> base = services.base(provider.id())) endpoints.set_base(provider, *base);
    auto chatgpt = chatgpt::ChatGpt::open(data_dir, chatgpt_addresses(services, endpoints));
    auto account = account::Account::open(data_dir, services.base("account-api"), services.base("account-web"));
    auto connections = ai_connections::Connections::open(
        services.address("google-oauth2", ai_connections::google_token_endpoint));
    auto registry = mcp::Registry::open(data_dir);
    auto state = std::make_unique<AppState>(OpenedParts{std::move(store), std::move(web_client), std::move(chatgpt),
                                                        std::move(account), std::move(connections),
                                                        std::move(registry)});
    state->endpoints = endpoints;
    state->services = services;
    return state;
}

void handle_browser_sign_in(Application& application, const std::vector<std::string>& schemes,
                            std::vector<std::string> links, std::function<void()> done) {
    application.tasks.spawn([&application, schemes, links = std::move(links), done = std::move(done)](std::stop_token) {
        for (const std::string& link : links) {
            const std::optional<account::SignInCallback> callback = account::browser_sign_in_of(link, schemes);
            if (!callback) continue;
            AppState& state = *application.state;
            const account::SignInOutcome outcome = state.account.finish_browser_sign_in(*state.web_client, *callback);
            if (outcome.kind == account::SignInOutcome::Kind::ignored) continue;
            try {
                application.host->focus_main();
                const account::BrowserSignInEvent event{outcome.profile,
                                                        outcome.kind == account::SignInOutcome::Kind::failed};
                application.host->emit_raw("pellumbrax-browser-sign-in", json::to_text(event));
            } catch (const std::exception&) {
                // The interface learns of it at its next profile refresh.
            }
        }
        if (done) done();
    });
}

Startup::Startup(std::string_view identifier)
    : override_path_(data_dir_override()),
      identifier_(override_path_ ? profile_identifier(identifier, *override_path_) : std::string(identifier)) {}

void Startup::set_up(Application& application, const std::vector<std::string>& args) const {
    std::unique_ptr<AppState> state = open_state(override_path_, identifier_);
    std::optional<projects::ImportEvent> imported = imports::startup(*state, args);
    application.startup_import.replace(std::move(imported));
    application.state = std::move(state);
}

}  // namespace pellumbrax::app
