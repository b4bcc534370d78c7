// One card of a branch revision: the context through which the model sees it (within the shared
// request budget), the strict answer schema, and a revised card checked and applied with every
// card link it had kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/sources/source_cache.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::app::generation {

// One revised card of the model's answer.
struct Revision {
    std::string id;
    std::string title;
    std::string body;
    std::string layerIcon;

    bool operator==(const Revision&) const = default;
};

struct Revisions {
    std::vector<Revision> cards;

    bool operator==(const Revisions&) const = default;
};

constexpr auto json_describe(json::Tag<Revision>) {
    return json::record<Revision>("struct Revision", json::field("id", &Revision::id),
                                  json::field("title", &Revision::title), json::field("body", &Revision::body),
                                  json::field("layerIcon", &Revision::layerIcon))
        .deny_unknown();
}

constexpr auto json_describe(json::Tag<Revisions>) {
    return json::record<Revisions>("struct Revisions", json::field("cards", &Revisions::cards)).deny_unknown();
}

struct RevisionContext {
    nlohmann::json context;              // keys in byte-wise order
    std::vector<model::Source> sources;  // the card's sources, those shown brought up to date
};

// The card's context: the body cut to 1,400 characters unless the whole body fits the 32,768-byte
// budget, its links to keep, up to 6 linking cards and up to 3 sources (6 with deep research),
// changed ones first. Fails only when the source cache cannot read a source.
RevisionContext revision_context(const model::Card& card, const std::vector<const model::Card*>& linking,
                                 const std::optional<std::string>& previous_note, sources::SourceCache& cache,
                                 bool deep_research);

// The schema "quorvane_branch_revision", compact.
std::string revision_schema();

// Gives `card` the revision's title, body and icon, putting back the card links it dropped and
// refusing links the stored body did not have. On failure `card` is unchanged.
void apply_revision(const model::Project& project, model::Card& card, const Revision& revision, bool english);

}  // namespace pellumbrax::app::generation
