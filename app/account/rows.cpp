// The rows of the account: cloud sync and its conflicts, project links and chats, the profile,
// the browser sign-in and the chat background.
#include <optional>
#include <string>
#include <string_view>

#include "app/account/chat_background.hpp"
#include "app/language.hpp"
#include "app/rows.hpp"
#include "core/model/records.hpp"
#include "core/store/stored_project.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;

constexpr std::string_view subsystem = "the account and cloud sync";

constexpr Row table[] = {
    {{"sync_now", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"account_sync_pending", task, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"list_conflicts", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id");
         not_available(subsystem);
     }},
    {{"resolve_conflict", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.arg<bool>("alternative");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"apply_link_project", task, locked}, [](Call& c) -> Outcome {
         c.arg<model::Project>("project"), c.arg<store::ProjectAccess>("access"), c.optional<model::Project>("expected");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"project_link_request", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Json>("request");
         not_available(subsystem);
     }},
    {{"project_chat_request", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Json>("request");
         not_available(subsystem);
     }},
    {{"account_profile", task, unlocked}, [](Call& c) -> Outcome {
         const std::optional<account::Profile> profile = c.state().account.refresh(*c.state().web_client);
         return profile ? record_result(*profile) : null_result();
     }},
    {{"account_start_browser_login", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Language>("language");
         not_available(subsystem);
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
