// The rows of the account: cloud sync and its conflicts, project links and chats, the profile,
// the browser sign-in and the chat background.
#include <optional>
#include <string>
#include <string_view>

#include "app/account/chat_background.hpp"
#include "app/account/sharing.hpp"
#include "app/account/sync.hpp"
#include "app/language.hpp"
#include "app/rows.hpp"
#include "core/model/records.hpp"
#include "core/store/stored_project.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;

// The desktop of the host the call came through.
account::SignInDesktop desktop_of(Host& host) {
    return {[&host] { return host.schemes_registered(); }, [&host] { host.register_schemes(); },
            [&host](const std::string& url) { host.open_url(url); }};
}

constexpr Row table[] = {
    {{"sync_now", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         return value_result(account::sync_projects(c.state().account, c.state().store, *c.state().web_client));
     }},
    {{"account_sync_pending", task, unlocked}, [](Call& c) -> Outcome {
         return value_result(account::sync_pending(c.state().account, c.state().store, *c.state().web_client));
     }},
    {{"list_conflicts", main_thread, unlocked}, [](Call& c) -> Outcome {
         const Text id = c.arg<Text>("id");
         return record_result(account::list_conflicts(c.state().account, c.state().store, id));
     }},
    {{"resolve_conflict", task, locked}, [](Call& c) -> Outcome {
         const Text id = c.arg<Text>("id");
         const bool alternative = c.arg<bool>("alternative");
         auto lock = c.write_lock();
         return record_result(account::resolve_conflict(c.state().account, c.state().store, id, alternative));
     }},
    {{"apply_link_project", task, locked}, [](Call& c) -> Outcome {
         const model::Project project = c.arg<model::Project>("project");
         const store::ProjectAccess access = c.arg<store::ProjectAccess>("access");
         const std::optional<model::Project> expected = c.optional<model::Project>("expected");
         auto lock = c.write_lock();
         return record_result(account::apply_link_project(c.state().account, c.state().store, project, access, expected));
     }},
    {{"project_link_request", task, unlocked}, [](Call& c) -> Outcome {
         const auto request = c.arg<account::ProjectLinkRequest>("request");
         return value_result(
             account::project_link_request(c.state().account, c.state().store, *c.state().web_client, request));
     }},
    // Any JSON value, null included: whether it speaks for the signed-in account is the command's.
    {{"project_chat_request", task, unlocked}, [](Call& c) -> Outcome {
         const Json request = c.arg<Json>("request");
         return value_result(
             account::project_chat_request(c.state().account, *c.state().web_client, request, c.arg_text("request")));
     }},
    {{"account_profile", task, unlocked}, [](Call& c) -> Outcome {
         const std::optional<account::Profile> profile = c.state().account.refresh(*c.state().web_client);
         return profile ? record_result(*profile) : null_result();
     }},
    {{"account_start_browser_login", task, unlocked}, [](Call& c) -> Outcome {
         const Language language = c.arg<Language>("language");
         c.state().account.start_browser_sign_in(desktop_of(c.host()), language == Language::en);
         return null_result();
     }},
    // The profile page whatever `profile` says: it is the only page opened from here.
    {{"account_open_web", main_thread, unlocked}, [](Call& c) -> Outcome {
         const Language language = c.arg<Language>("language");
         c.optional<bool>("profile");
         c.host().open_url(c.state().account.profile_page(language == Language::en));
         return null_result();
     }},
    {{"account_logout", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         c.state().account.logout(*c.state().web_client);
         return null_result();
     }},
    {{"load_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         const Text id = c.arg<Text>("imageId");
         return {true, account::load_chat_background(c.state().account, *c.state().web_client, id), true};
     }},
    {{"upload_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         return record_result(account::upload_chat_background(c.state().account, *c.state().web_client, c.bytes()));
     }},
    {{"set_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         const Text preset = c.arg<Text>("preset");
         return record_result(account::set_chat_background(c.state().account, *c.state().web_client, preset));
     }},
};

}  // namespace

std::span<const Row> account_rows() { return table; }

}  // namespace pellumbrax::app
