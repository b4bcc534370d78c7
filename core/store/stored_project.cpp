// The row functions of projects: reading a project with its folders and access, writing its text
// only when it changed, and the access word.
#include "core/store/stored_project.hpp"

#include <utility>

#include "core/model/document_rules.hpp"
#include "core/store/project_list.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::store {

// Uses the enumeration's JSON names, so the database column and the JSON output spell a kind the
// same way.
std::string_view prompt_kind_word(PromptKind kind) { return json::Codec<PromptKind>::name_of(kind); }

// Trailing slashes are ignored: "/home/app//" gives "app", and "app" gives itself. The loop stops
// at one character, so "/" is left with an empty last part and returns whole, as does a path
// ending in "." or "..", which would say nothing as a name.
std::string folder_name(std::string_view path) {
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::string(path);
    return std::string(last);
}

std::string stored_project_text(const StoredProject& stored) {
    std::string text;
    // The paths, folders, route and stale set are small beside the map; more of them grows once.
    text.reserve(model::compact_size(stored.project) + 4096);
    json::write_text(text, stored);
    return text;
}

std::string stored_project_text(const StoredProject& stored, std::string_view map_text) {
    std::string text;
    text.reserve(map_text.size() + 4096);
    {
        json::StringOutput out(text);
        json::Writer<json::StringOutput> w(out);
        // The map's text goes straight to the output where the writer expects the value of
        // "project", with no parsing or escaping. It must therefore be one complete JSON value.
        json::Codec<StoredProject>::write_around(w, stored, [&] { out.append(map_text.data(), map_text.size()); });
    }
    return text;
}

std::optional<WrittenMap::Known> WrittenMap::take(std::string_view id, std::string_view text) {
    std::optional<Known> known;
    {
        std::lock_guard lock(mutex_);
        // A mismatch leaves the entry in place, so reading another project does not cost the next
        // matching update its map.
        if (!known_ || known_->project.projectId != id || text_ != text) return std::nullopt;
        // Swapping empties `known_` under the lock, so of two callers asking for the same text
        // only one gets the map. The outline is then moved from views on `text_` to views on the
        // caller's text, because a later `keep` may replace `text_`.
        known.swap(known_);
        if (known->outline) known->outline = rebased(*std::move(known->outline), text_, text);
    }
    return known;
}

void WrittenMap::keep(std::string_view text, model::Project project, const DocumentOutline* outline) {
    // Copied outside the lock, and what it replaces freed outside it too.
    std::string copied_text(text);
    std::optional<Known> copy = Known{std::move(project), std::nullopt};
    if (outline) copy->outline = *outline;
    {
        std::lock_guard lock(mutex_);
        // The swap comes before the rebasing because the outline must point into the final storage
        // of `text_`. Text and map change under one lock, so `take` cannot pair a new text with an
        // old map.
        text_.swap(copied_text);
        if (copy->outline) copy->outline = rebased(*std::move(copy->outline), text, text_);
        known_.swap(copy);
    }
}

std::optional<StoredProject> read_project(Connection& connection, std::string_view id, StoredText* text,
                                          WrittenMap* written) {
    Statement row = connection.prepare("SELECT value, import_path, repository, route, stale FROM projects WHERE id=?1");
    row.bind(1, id);
    if (!row.step()) return std::nullopt;
    StoredProject stored;
    // Read in place, before the statement moves on.
    if (text) text->text.assign(row.column_text_view(0));
    std::optional<WrittenMap::Known> known;
    // The kept map is used only if the text just read from the row equals the text it was written
    // as, so a change made elsewhere falls through to parsing.
    if (written) known = written->take(id, text ? std::string_view(text->text) : row.column_text_view(0));
    if (known) {
        stored.project = std::move(known->project);
        if (text) text->outline = std::move(known->outline);
    } else {
        stored.project = json::from_text<model::Project>(row.column_text_view(0));
    }
    stored.importPath = row.column_optional_text(1);
    stored.repository = row.column_optional_text(2);
    stored.route = json::from_text<std::vector<std::string>>(row.column_text_view(3));
    for (std::string& card : json::from_text<std::vector<std::string>>(row.column_text_view(4)))
        stored.stale.insert(std::move(card));
    // Ends the read of this row; the text views taken from it must not be used beyond this point.
    row.reset();

    // The repository becomes the "primary" folder from its column in projects. The query below
    // skips a stored row with that id, so it is not listed twice.
    if (stored.repository)
        stored.folders.push_back({"primary", folder_name(*stored.repository), *stored.repository});
    Statement folders = connection.prepare(
        "SELECT id, path FROM project_folders WHERE project_id=?1 AND id<>'primary' ORDER BY rowid");
    folders.bind(1, id);
    while (folders.step()) {
        std::string path = folders.column_text(1);
        // Braced initializers are evaluated left to right, so the name is derived from `path`
        // before `path` is moved away.
        stored.folders.push_back({folders.column_text(0), folder_name(path), std::move(path)});
    }

    stored.access = project_access(connection, id);
    return stored;
}

bool save_project(Connection& connection, const model::Project& project) {
    const std::string text = model::compact_text(project);
    // The WHERE clause turns an update with identical text into no change at all, which is how
    // `changes()` tells a real write from a repeated one.
    Statement upsert = connection.prepare(
        "INSERT INTO projects(id, value) VALUES(?1, ?2) "
        "ON CONFLICT(id) DO UPDATE SET value=excluded.value WHERE value<>excluded.value");
    upsert.bind(1, project.projectId).bind(2, BorrowedText{text}).run();
    // Must be read before `save_summary`, whose own statements could replace the connection's
    // change count.
    const bool changed = connection.changes() > 0;
    // An unchanged text keeps its entry, unless the store was written before entries were kept.
    save_summary(connection, project);
    return changed;
}

ProjectAccess project_access(Connection& connection, std::string_view id) {
    Statement row = connection.prepare("SELECT value FROM project_access WHERE id=?1");
    row.bind(1, id);
    // No row, or a word other than the three below, gives owner, so "owner" needs no branch of its
    // own.
    if (!row.step()) return ProjectAccess::owner;
    const std::string word = row.column_text(0);
    if (word == "edit") return ProjectAccess::edit;
    if (word == "view") return ProjectAccess::view;
    if (word == "revoked") return ProjectAccess::revoked;
    return ProjectAccess::owner;
}

}  // namespace pellumbrax::store
