// The records of a study map (project, header, card, source, question) and their one JSON form.
// Read and write them with platform/json: json::from_text<Card>(text), json::to_text(card), ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/canvas.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::model {

// A cited passage of a file.
struct Source {
    std::string path;                           // relative to its folder
    std::optional<std::string> folderId;        // the attached folder `path` is relative to
    std::optional<std::string> sha256;          // digest of the whole file when cited
    std::optional<uint64_t> startLine;          // first cited line, from 1
    std::optional<uint64_t> endLine;            // last cited line, inclusive
    std::optional<std::string> fragmentSha256;  // digest of the excerpt
    std::optional<std::string> fragmentAnchor;  // digest of the first cited line
    std::optional<std::string> excerpt;         // the text of the cited lines

    bool operator==(const Source&) const = default;
};

// The origin of a question card: what was asked about which card.
struct Question {
    std::string parentId;
    std::string selection;
    std::optional<uint64_t> selectionOccurrence;
    std::string question;

    bool operator==(const Question&) const = default;
};

struct Card {
    std::string id;
    std::string title;
    std::string body;  // Markdown; links to other cards are card links
    std::optional<Position> position;
    std::vector<Relation> relations;
    std::optional<std::string> layerTitle;
    std::optional<std::string> layerIcon;
    // Absent: the branch is the cards the body links to. Present and empty: no branch.
    std::optional<std::vector<std::string>> children;
    std::vector<std::string> sequence;
    std::vector<Source> sources;
    std::vector<std::string> dependsOn;
    std::map<std::string, std::string> dependencyHashes;  // dependency id -> its content hash
    std::optional<Question> origin;                        // present exactly on question cards
    bool edited = false;
    std::optional<std::string> editorialNote;

    bool operator==(const Card&) const = default;

    // The fingerprint of [title, body]: what dependent cards remember in dependencyHashes.
    std::string content_hash() const;
    // The layer title trimmed, or the title (see graph.cpp).
    std::string_view heading() const;
};

// A project without its id and cards.
struct ProjectHeader {
    uint32_t schemaVersion = 0;
    std::string title;
    std::string rootCardId;
    std::optional<std::string> topic;

    bool operator==(const ProjectHeader&) const = default;
};

struct Project {
    uint32_t schemaVersion = 0;
    std::string projectId;
    std::string title;
    std::string rootCardId;
    std::optional<std::string> topic;
    std::vector<Card> cards;  // in stored order

    bool operator==(const Project&) const = default;

    ProjectHeader header() const { return {schemaVersion, title, rootCardId, topic}; }

    // The project document (document.cpp): read from text, and check a project in memory.
    static Project parse(std::string_view text);
    void validate() const;
    void validate_graph() const;
    // Re-import over a stored version, keeping its edited and question cards (merge_import.cpp).
    Project merge_import(const Project& stored) &&;

    // Graph operations (graph.cpp).
    const Card* card(std::string_view id) const;  // the first card with that id
    Card* card(std::string_view id);
    void replace_card(Card card);                   // in place of the first with its id, else appended
    std::vector<std::string> dependency_order() const;  // throws Error on a cycle
    void seed_dependency_hashes();
    bool is_empty_map() const;
    void rename(std::string title);
};

// True for a non-empty relative path of non-empty segments other than "." and "..", without
// NUL, ':' or '\\'.
bool safe_relative_path(std::string_view path);

constexpr auto json_describe(json::Tag<Source>) {
    return json::record<Source>("struct Source",
                                json::field("path", &Source::path),
                                json::field("folderId", &Source::folderId),
                                json::field("sha256", &Source::sha256),
                                json::field("startLine", &Source::startLine),
                                json::field("endLine", &Source::endLine),
                                json::field("fragmentSha256", &Source::fragmentSha256),
                                json::field("fragmentAnchor", &Source::fragmentAnchor),
                                json::field("excerpt", &Source::excerpt));
}

constexpr auto json_describe(json::Tag<Question>) {
    return json::record<Question>("struct Question",
                                  json::field("parentId", &Question::parentId),
                                  json::field("selection", &Question::selection),
                                  json::field("selectionOccurrence", &Question::selectionOccurrence),
                                  json::field("question", &Question::question));
}

constexpr auto json_describe(json::Tag<Card>) {
    return json::record<Card>("struct Card",
                              json::field("id", &Card::id),
                              json::field("title", &Card::title),
                              json::field("body", &Card::body),
                              json::field("position", &Card::position),
                              json::field("relations", &Card::relations, json::skip_empty),
                              json::field("layerTitle", &Card::layerTitle),
                              json::field("layerIcon", &Card::layerIcon),
                              json::field("children", &Card::children),
                              json::field("sequence", &Card::sequence, json::skip_empty),
                              json::field("sources", &Card::sources, json::skip_empty),
                              json::field("dependsOn", &Card::dependsOn, json::skip_empty),
                              json::field("dependencyHashes", &Card::dependencyHashes, json::skip_empty),
                              json::field("origin", &Card::origin),
                              json::field("edited", &Card::edited, json::skip_false),
                              json::field("editorialNote", &Card::editorialNote));
}

constexpr auto json_describe(json::Tag<ProjectHeader>) {
    return json::record<ProjectHeader>("struct ProjectHeader",
                                       json::field("schemaVersion", &ProjectHeader::schemaVersion),
                                       json::field("title", &ProjectHeader::title),
                                       json::field("rootCardId", &ProjectHeader::rootCardId),
                                       json::field("topic", &ProjectHeader::topic));
}

constexpr auto json_describe(json::Tag<Project>) {
    return json::record<Project>("struct Project",
                                 json::field("schemaVersion", &Project::schemaVersion),
                                 json::field("projectId", &Project::projectId),
                                 json::field("title", &Project::title),
                                 json::field("rootCardId", &Project::rootCardId),
                                 json::field("topic", &Project::topic),
                                 json::field("cards", &Project::cards));
}

}  // namespace pellumbrax::model
