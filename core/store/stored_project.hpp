// A project as the store holds it (the map, its paths, folders, route, stale cards and the user's
// access), the small enumerations around it, and the row functions other store operations run
// inside their own transactions.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.hpp"
#include "core/sources/source_cache.hpp"
#include "core/store/document_outline.hpp"
#include "core/store/sqlite.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::store {

// The user's access to a project another account shares. View and revoked are read-only; a
// project without an access row is the user's own.
enum class ProjectAccess { owner, edit, view, revoked };

inline bool read_only(ProjectAccess access) { return access == ProjectAccess::view || access == ProjectAccess::revoked; }

// What a prompt remembered for a card was for.
enum class PromptKind { research, question, regeneration };

// One folder a project draws sources from; "primary" is the repository.
struct ProjectFolder {
    std::string id;
    std::string name;  // the last component of the path
    std::string path;

    bool operator==(const ProjectFolder&) const = default;
};

struct StoredProject {
    model::Project project;
    std::optional<std::string> importPath;  // path texts as stored
    std::optional<std::string> repository;
    std::vector<ProjectFolder> folders;     // the repository first
    std::vector<std::string> route;
    std::set<std::string> stale;            // byte-wise
    ProjectAccess access = ProjectAccess::owner;

    bool operator==(const StoredProject&) const = default;

    // The directory of a source's folder: the repository for none or "primary", else the first
    // listed folder with exactly that id; none when there is no such folder.
    std::optional<std::filesystem::path> source_root(std::optional<std::string_view> folder) const;
    // A source reader over the repository and every listed folder.
    sources::SourceCache source_cache() const;
};

// The id of an attached folder: "folder-" and the first 24 hexadecimal digits of the digest of
// its path text, so one directory has one id in every project.
std::string folder_id(std::string_view path_text);

// A prompt to remember together with a save.
struct PromptToSave {
    std::string cardId;
    PromptKind kind = PromptKind::question;
    std::string text;
};

// The word of a prompt kind as the "kind" column holds it.
std::string_view prompt_kind_word(PromptKind kind);

// The name a folder is listed under: the last component of its path text, or the whole text
// when it has none ("/").
std::string folder_name(std::string_view path);

// json::to_text(stored), written into a buffer sized for the map's text, which is most of it.
std::string stored_project_text(const StoredProject& stored);
// The same text around `map_text`, which must be json::to_text(stored.project): a save that has
// just written the map's text answers with it instead of writing the map a second time.
std::string stored_project_text(const StoredProject& stored, std::string_view map_text);

// The map an update of the store wrote last, with the text it was written as: the next update of
// that project, finding the same text stored, takes the map from here instead of reading the text
// again (the reader gives back what the writer wrote). Any other text, another process's write
// included, is read as always.
class WrittenMap {
public:
    // The map written as exactly `text`, with the text's outline when it was kept (its views on
    // `text`), taken out: an update running at the same time reads the text itself. None for any
    // other text or project.
    struct Known {
        model::Project project;
        std::optional<DocumentOutline> outline;
    };
    std::optional<Known> take(std::string_view id, std::string_view text);
    // `outline`, when given, outlines `text`. An update that answers with the text alone hands
    // its map over instead of copying it.
    void keep(std::string_view text, model::Project project, const DocumentOutline* outline);

private:
    std::mutex mutex_;
    std::string text_;
    std::optional<Known> known_;
};

// The stored map's text as an update reads it, with its outline when the written map had it.
struct StoredText {
    std::string text;
    std::optional<DocumentOutline> outline;
};

// Row functions: each runs on the given connection (inside the caller's transaction, if any).

// The stored project with that id, none without a row. No validation on reading. With `text`,
// the map's stored text is kept there, for a save in the same transaction to compare against;
// with `written`, a map kept there for that text stands for reading it.
std::optional<StoredProject> read_project(Connection& connection, std::string_view id, StoredText* text = nullptr,
                                          WrittenMap* written = nullptr);
// Writes the project's compact text with its list entry; true when a row was inserted or its
// text changed.
bool save_project(Connection& connection, const model::Project& project);
ProjectAccess project_access(Connection& connection, std::string_view id);

constexpr auto json_describe(json::Tag<ProjectAccess>) {
    return json::enumeration<ProjectAccess>("enum ProjectAccess", {{"owner", ProjectAccess::owner},
                                                                   {"edit", ProjectAccess::edit},
                                                                   {"view", ProjectAccess::view},
                                                                   {"revoked", ProjectAccess::revoked}});
}

constexpr auto json_describe(json::Tag<PromptKind>) {
    return json::enumeration<PromptKind>("enum PromptKind", {{"research", PromptKind::research},
                                                             {"question", PromptKind::question},
                                                             {"regeneration", PromptKind::regeneration}});
}

constexpr auto json_describe(json::Tag<ProjectFolder>) {
    return json::record<ProjectFolder>("struct ProjectFolder",
                                       json::field("id", &ProjectFolder::id),
                                       json::field("name", &ProjectFolder::name),
                                       json::field("path", &ProjectFolder::path));
}

}  // namespace pellumbrax::store

namespace pellumbrax::json {

// Written only: every key always, absent paths as null, the stale set in byte-wise order.
template <>
struct Codec<store::StoredProject> {
    template <class W>
    static void write(W& w, const store::StoredProject& p) {
        write_around(w, p, [&] { Codec<model::Project>::write(w, p.project); });
    }
    // The members with the map written by `map`.
    template <class W, class Map>
    static void write_around(W& w, const store::StoredProject& p, const Map& map) {
        w.object_begin();
        w.member("project");
        map();
        w.member("importPath");
        Codec<std::optional<std::string>>::write(w, p.importPath);
        w.member("repository");
        Codec<std::optional<std::string>>::write(w, p.repository);
        w.member("folders");
        Codec<std::vector<store::ProjectFolder>>::write(w, p.folders);
        w.member("route");
        Codec<std::vector<std::string>>::write(w, p.route);
        w.member("stale");
        w.array_begin();
        for (const std::string& id : p.stale) {
            w.element();
            w.string(id);
        }
        w.array_end();
        w.member("access");
        Codec<store::ProjectAccess>::write(w, p.access);
        w.object_end();
    }
};

}  // namespace pellumbrax::json
