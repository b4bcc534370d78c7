// The rows of the account: cloud sync and its conflicts, project links and chats, the profile,
// the browser sign-in and the chat background.
#include <string>
#include <string_view>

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
    {{"account_profile", task, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"account_start_browser_login", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Language>("language");
         not_available(subsystem);
     }},
    {{"account_open_web", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Language>("language"), c.optional<bool>("profile");
         not_available(subsystem);
     }},
    {{"account_logout", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"load_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("imageId");
         not_available(subsystem);
     }},
    {{"upload_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         if (!c.bytes()) throw Error("BACKGROUND_INVALID_IMAGE");
         not_available(subsystem);
     }},
    {{"set_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("preset");
         not_available(subsystem);
     }},
};

}  // namespace

std::span<const Row> account_rows() { return table; }

}  // namespace pellumbrax::app
