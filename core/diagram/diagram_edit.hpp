// A batch change of a project's canvas (card edits, relation edits, removals, positions), read
// strictly from the interface's or the assistant's JSON, and its application to a project.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/canvas.hpp"
#include "core/model/records.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::diagram {

using model::Direction;
using model::Position;
using model::Project;
using model::Relation;
using model::RelationKind;

// Create or update one card. An empty icon asks for no icon.
struct DiagramCardEdit {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<Position> position;

    static DiagramCardEdit deserialize(const nlohmann::json& value);
};

// Set (with a kind) or delete (without) the relation between two cards.
struct RelationEdit {
    std::string fromId;
    std::string toId;
    std::optional<RelationKind> kind;
    std::optional<Direction> direction;  // forward when absent
    std::optional<std::string> label;

    static RelationEdit deserialize(const nlohmann::json& value);
    // Stores the relation once, on the card whose id sorts first.
    void apply(Project& project) const;
};

// Card id -> position; an entry without a position means "none".
using PositionMap = std::map<std::string, std::optional<Position>>;

struct DiagramEdit {
    std::vector<DiagramCardEdit> cards;
    std::vector<RelationEdit> relations;
    std::vector<std::string> removeIds;
    PositionMap positions;
    PositionMap expectedPositions;  // what the client believes the positions are now
    bool openCanvas = false;

    // An object, or an array of the members in order; throws json::ReadError.
    static DiagramEdit deserialize(const nlohmann::json& value);
    // The required argument "edit" of `command`; a missing or unreadable one refuses the call.
    static DiagramEdit from_command(const nlohmann::json& args, std::string_view command);
    // The optional argument "edit": missing or null gives no edit.
    static std::optional<DiagramEdit> optional_from_command(const nlohmann::json& args, std::string_view command);

    // Applies the batch and validates the result. On failure (pellumbrax::Error) the project is
    // left exactly as it was.
    void apply(Project& project) &&;
    // Marks proposed positions as suggestions unless they move a card placed for certain.
    void suggest_positions(const Project& project);
    // Accepts only relation edits joining two different selected branches (English messages,
    // returned to the model).
    void check_branch_links(const std::vector<std::set<std::string>>& branches) const;
};

// The entry point of diagram edits: refuses unknown card icons, then applies the edit.
void apply_diagram(Project& project, DiagramEdit edit);

// One card alone, the root, placed on the canvas, not edited, with an empty body.
bool is_blank_canvas(const Project& project);

// Most edits of one batch.
inline constexpr size_t max_card_edits = 60;
inline constexpr size_t max_relation_edits = 120;
inline constexpr size_t max_removals = 60;

namespace detail {

// Shadows with the declared fields: the object form goes through the standard record reader.
struct CardEditFields : DiagramCardEdit {};
struct RelationEditFields : RelationEdit {};

constexpr auto json_describe(json::Tag<CardEditFields>) {
    using T = CardEditFields;
    return json::record<T>("struct DiagramCardEdit",
                           json::Field<T, std::string>{"id", &T::id},
                           json::Field<T, std::optional<std::string>>{"title", &T::title},
                           json::Field<T, std::optional<std::string>>{"body", &T::body},
                           json::Field<T, std::optional<std::string>>{"icon", &T::icon},
                           json::Field<T, std::optional<Position>>{"position", &T::position})
        .deny_unknown();
}

constexpr auto json_describe(json::Tag<RelationEditFields>) {
    using T = RelationEditFields;
    return json::record<T>("struct RelationEdit",
                           json::Field<T, std::string>{"fromId", &T::fromId},
                           json::Field<T, std::string>{"toId", &T::toId},
                           json::Field<T, std::optional<RelationKind>>{"kind", &T::kind},
                           json::Field<T, std::optional<Direction>>{"direction", &T::direction},
                           json::Field<T, std::optional<std::string>>{"label", &T::label})
        .deny_unknown();
}

// A record whose positional form must give every member, optional ones as null: too short is
// "invalid length n, expected struct X with N elements", too long "fewer elements in array".
template <class T, class Fields>
struct ExactRecordCodec {
    static constexpr auto desc = json_describe(json::Tag<Fields>{});
    static constexpr size_t N = decltype(desc)::size;
    static constexpr std::string_view expecting = desc.expecting;

    template <class S>
    static void read(S& s, T& out) {
        Fields fields;
        if (s.peek_kind() == json::Kind::array) {
            size_t count = 0;
            s.read_array(expecting, [&](size_t i, auto& sub) {
                count = i + 1;
                if (i < N) read_at(sub, fields, i, std::make_index_sequence<N>{});
                else sub.skip();
            });
            if (count > N) s.fail(json::invalid_length(count, "fewer elements in array"));
            if (count < N)
                s.fail(json::invalid_length(count, std::string(expecting) + " with " + std::to_string(N) + " elements"));
        } else {
            json::Codec<Fields>::read(s, fields);
        }
        out = std::move(static_cast<T&>(fields));
    }

private:
    template <class S, size_t... I>
    static void read_at(S& s, Fields& out, size_t i, std::index_sequence<I...>) {
        ((i == I ? (json::detail::read_field(s, out, std::get<I>(desc.fields)), 0) : 0), ...);
    }
};

}  // namespace detail

constexpr auto json_describe(json::Tag<DiagramEdit>) {
    return json::record<DiagramEdit>("struct DiagramEdit",
                                     json::field("cards", &DiagramEdit::cards, json::skip_empty),
                                     json::field("relations", &DiagramEdit::relations, json::skip_empty),
                                     json::field("removeIds", &DiagramEdit::removeIds, json::skip_empty),
                                     json::field("positions", &DiagramEdit::positions, json::skip_empty),
                                     json::field("expectedPositions", &DiagramEdit::expectedPositions,
                                                 json::skip_empty),
                                     json::field("openCanvas", &DiagramEdit::openCanvas, json::skip_false))
        .deny_unknown();
}

}  // namespace pellumbrax::diagram

namespace pellumbrax::json {

// Read only: the edits are input and are never written.
template <>
struct Codec<diagram::DiagramCardEdit>
    : diagram::detail::ExactRecordCodec<diagram::DiagramCardEdit, diagram::detail::CardEditFields> {};
template <>
struct Codec<diagram::RelationEdit>
    : diagram::detail::ExactRecordCodec<diagram::RelationEdit, diagram::detail::RelationEditFields> {};

}  // namespace pellumbrax::json
