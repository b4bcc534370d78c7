// The argument records of the card, hierarchy, link and final map tools, read from a call's
// argument object: unknown keys ignored, a nullable field may be left out, an item may also be an
// array of exactly its field values in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagram/diagram_edit.hpp"
#include "platform/error/error.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::tools {

struct Find {
    std::optional<std::string> query;
    std::optional<std::string> branchId;
    uint64_t offset = 0;
};

struct Read {
    std::vector<std::string> ids;
};

struct CardEdit {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> layerIcon;
};

struct Save {
    std::vector<CardEdit> cards;
};

struct Parent {
    std::string id;
    std::vector<std::string> children;
    std::vector<std::string> sequence;
};

struct Branches {
    std::vector<Parent> parents;
};

struct Link {
    std::string fromId;
    std::string toId;
    std::optional<std::string> mention;
};

struct Links {
    std::vector<Link> links;
};

struct Text {
    std::string text;
};

struct Clarification {
    std::string question;
    std::vector<std::string> options;
};

// The record read from the argument value; a failure is "Invalid map tool arguments" with the
// reader's message as its cause.
template <class T>
T read_arguments(const nlohmann::json& value) {
    try {
        return json::from_value<T>(value);
    } catch (const json::ReadError&) {
        rethrow_with("Invalid map tool arguments");
    }
}

namespace detail {
// Shadows with the declared fields, so that the items' array form must give every field.
struct CardEditFields : CardEdit {};
struct ParentFields : Parent {};
struct LinkFields : Link {};
}  // namespace detail

namespace detail {

constexpr auto json_describe(json::Tag<CardEditFields>) {
    using T = CardEditFields;
    return json::record<T>("struct CardEdit", json::Field<T, std::string>{"id", &T::id},
                           json::Field<T, std::optional<std::string>>{"title", &T::title},
                           json::Field<T, std::optional<std::string>>{"body", &T::body},
                           json::Field<T, std::optional<std::string>>{"layerIcon", &T::layerIcon});
}

constexpr auto json_describe(json::Tag<ParentFields>) {
    using T = ParentFields;
    return json::record<T>("struct Parent", json::Field<T, std::string>{"id", &T::id},
                           json::Field<T, std::vector<std::string>>{"children", &T::children},
                           json::Field<T, std::vector<std::string>>{"sequence", &T::sequence});
}

constexpr auto json_describe(json::Tag<LinkFields>) {
    using T = LinkFields;
    return json::record<T>("struct Link", json::Field<T, std::string>{"fromId", &T::fromId},
                           json::Field<T, std::string>{"toId", &T::toId},
                           json::Field<T, std::optional<std::string>>{"mention", &T::mention});
}

}  // namespace detail

}  // namespace pellumbrax::tools

namespace pellumbrax::json {

template <>
struct Codec<tools::CardEdit> : diagram::detail::ExactRecordCodec<tools::CardEdit, tools::detail::CardEditFields> {};
template <>
struct Codec<tools::Parent> : diagram::detail::ExactRecordCodec<tools::Parent, tools::detail::ParentFields> {};
template <>
struct Codec<tools::Link> : diagram::detail::ExactRecordCodec<tools::Link, tools::detail::LinkFields> {};

}  // namespace pellumbrax::json

namespace pellumbrax::tools {

constexpr auto json_describe(json::Tag<Find>) {
    return json::record<Find>("struct Find", json::field("query", &Find::query),
                              json::field("branchId", &Find::branchId), json::field("offset", &Find::offset));
}

constexpr auto json_describe(json::Tag<Read>) { return json::record<Read>("struct Read", json::field("ids", &Read::ids)); }

constexpr auto json_describe(json::Tag<Save>) {
    return json::record<Save>("struct Save", json::field("cards", &Save::cards));
}

constexpr auto json_describe(json::Tag<Branches>) {
    return json::record<Branches>("struct Branches", json::field("parents", &Branches::parents));
}

constexpr auto json_describe(json::Tag<Links>) {
    return json::record<Links>("struct Links", json::field("links", &Links::links));
}

constexpr auto json_describe(json::Tag<Text>) { return json::record<Text>("struct Text", json::field("text", &Text::text)); }

constexpr auto json_describe(json::Tag<Clarification>) {
    return json::record<Clarification>("struct Clarification", json::field("question", &Clarification::question),
                                       json::field("options", &Clarification::options));
}

}  // namespace pellumbrax::tools
