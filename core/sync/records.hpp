// The records exchanged with the account service (request, patch, reply, event, conflict) and the
// difference between two versions of one project on which synchronisation rests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "core/store/stored_project.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::sync {

using store::ProjectAccess;

// What changed from one version of a project to the next. A card entry gives the card as it now
// reads; none marks it removed; unchanged cards have no entry. Card order is not part of it.
struct Delta {
    std::optional<model::ProjectHeader> header;       // only when a header field changed
    std::map<std::string, std::optional<model::Card>> cards;  // byte-wise by id

    bool empty() const { return !header && cards.empty(); }
    bool operator==(const Delta&) const = default;

    // The difference from `base` (none: nothing existed, so the header and every card are given)
    // to `current`.
    static Delta between(const model::Project* base, const model::Project& current);
    static Delta between(const std::optional<model::Project>& base, const model::Project& current) {
        return between(base ? &*base : nullptr, current);
    }

    // `base` with this difference applied (its projectId kept), or a new project with
    // `project_id` when there is no base; the result must pass the document rules. Changed cards
    // stay where they stand, added ones follow in id order. Throws Error; changes nothing.
    model::Project apply(std::string_view project_id, const model::Project* base) const;
    model::Project apply(std::string_view project_id, const std::optional<model::Project>& base) const {
        return apply(project_id, base ? &*base : nullptr);
    }
};

// One project's outgoing change, with fingerprints of what it was computed from so the service
// can tell whether its own copy of the base still matches.
struct Patch {
    std::string projectId;
    uint64_t baseCursor = 0;
    std::optional<std::string> beforeHeader;  // only when the delta carries a header and there is a base
    std::map<std::string, std::optional<std::string>> beforeCards;  // exactly the delta's card keys
    Delta delta;
    std::vector<std::string> resolves;        // conflict ids the user has resolved
    std::vector<history::Operation> history;  // pending entries, filled by the caller

    bool operator==(const Patch&) const = default;

    // A patch from `base` to `current` with an empty history; made for an unchanged project too.
    static Patch create(const model::Project* base, const model::Project& current, std::vector<std::string> resolves,
                        uint64_t base_cursor);
};

struct SyncRequest {
    uint64_t cursor = 0;  // the last service revision applied for the scope
    std::vector<Patch> patches;

    bool operator==(const SyncRequest&) const = default;
};

// A conflict found by the service; `alternative` turns the project into the other version.
struct Conflict {
    std::string id;  // unique within a sync scope
    std::string projectId;
    std::string label;
    Delta alternative;

    bool operator==(const Conflict&) const = default;
};

// One change on the service.
struct Event {
    uint64_t revision = 0;
    std::string projectId;
    Delta delta;  // to apply to the last server copy; may be empty
    std::vector<Conflict> conflicts;
    std::vector<std::string> resolved;  // conflict ids now settled
    // Absent and empty differ: an event with a delta and no history gets an entry of its own.
    std::optional<std::vector<history::Operation>> history;
    std::optional<ProjectAccess> access;

    bool operator==(const Event&) const = default;
};

struct SyncReply {
    uint64_t cursor = 0;  // the service's revision after the last event
    std::vector<Event> events;

    bool operator==(const SyncReply&) const = default;
};

// The reply body, read whole: only white space may follow the value.
SyncReply read_reply(std::string_view body);
// A conflict as stored: its compact JSON text.
Conflict read_conflict(std::string_view text);

constexpr auto json_describe(json::Tag<Delta>) {
    return json::record<Delta>("struct Delta",
                               json::field("header", &Delta::header),
                               json::field("cards", &Delta::cards, json::skip_empty));
}

constexpr auto json_describe(json::Tag<Patch>) {
    return json::record<Patch>("struct Patch",
                               json::field("projectId", &Patch::projectId),
                               json::field("baseCursor", &Patch::baseCursor),
                               json::field("beforeHeader", &Patch::beforeHeader),
                               json::field("beforeCards", &Patch::beforeCards),
                               json::field("delta", &Patch::delta),
                               json::field("resolves", &Patch::resolves, json::skip_empty),
                               json::field("history", &Patch::history, json::skip_empty));
}

constexpr auto json_describe(json::Tag<SyncRequest>) {
    return json::record<SyncRequest>("struct SyncRequest",
                                     json::field("cursor", &SyncRequest::cursor),
                                     json::field("patches", &SyncRequest::patches));
}

constexpr auto json_describe(json::Tag<Conflict>) {
    return json::record<Conflict>("struct Conflict",
                                  json::field("id", &Conflict::id),
                                  json::field("projectId", &Conflict::projectId),
                                  json::field("label", &Conflict::label),
                                  json::field("alternative", &Conflict::alternative));
}

constexpr auto json_describe(json::Tag<Event>) {
    return json::record<Event>("struct Event",
                               json::field("revision", &Event::revision),
                               json::field("projectId", &Event::projectId),
                               json::field("delta", &Event::delta),
                               json::field("conflicts", &Event::conflicts),
                               json::field("resolved", &Event::resolved),
                               json::field("history", &Event::history),
                               json::field("access", &Event::access));
}

constexpr auto json_describe(json::Tag<SyncReply>) {
    return json::record<SyncReply>("struct SyncReply",
                                   json::field("cursor", &SyncReply::cursor),
                                   json::field("events", &SyncReply::events));
}

}  // namespace pellumbrax::sync
