// The project list of the library, removal with its tombstone, projects shared through a link
// and bound to the account that opened them, and the sync owner test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/store/stored_project.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::store {

// One entry of the project list.
struct ProjectSummary {
    std::string id;
    std::string title;
    std::optional<std::string> icon;  // the root card's layer icon
    uint64_t cardCount = 0;           // 0 for a map with nothing in it yet
    bool hasRepository = false;       // a repository or another attached folder
    ProjectAccess access = ProjectAccess::owner;

    bool operator==(const ProjectSummary&) const = default;
};

// The cards a project lists with: 0 for an empty map and for a blank canvas (a lone root card
// with a position, not edited, with an empty body), else the number of cards.
uint64_t listed_card_count(const model::Project& project);

// Puts the project's list entry beside its text, which the caller has just written as the
// project's compact text on the same connection, inside the same transaction.
void save_summary(Connection& connection, const model::Project& project);

// Whether the sync scope may treat the project as its own: true unless another scope owns it.
// Runs on the caller's connection, inside its transaction if any.
bool matches_sync_owner(Connection& connection, std::string_view scope, std::string_view project_id);

// False only for a project bound to another account, or bound at all when signed out.
bool link_project_openable(Connection& connection, std::string_view id, std::optional<std::string_view> account);

constexpr auto json_describe(json::Tag<ProjectSummary>) {
    return json::record<ProjectSummary>("struct ProjectSummary",
                                        json::field("id", &ProjectSummary::id),
                                        json::field("title", &ProjectSummary::title),
                                        json::field("icon", &ProjectSummary::icon, json::write_null),
                                        json::field("cardCount", &ProjectSummary::cardCount),
                                        json::field("hasRepository", &ProjectSummary::hasRepository),
                                        json::field("access", &ProjectSummary::access));
}

}  // namespace pellumbrax::store
