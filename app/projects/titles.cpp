// Project titles and the placeholder map a new project starts from.
#include <cstdio>

#include "app/projects/commands.hpp"
#include "embedded/demo_en.hpp"
#include "embedded/demo_ru.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::projects {

namespace {
constexpr std::string_view default_ru = "Новый проект";
constexpr std::string_view default_en = "New project";
}  // namespace

std::optional<std::string> nonempty(std::string text) {
    std::string_view trimmed = unicode::trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() == text.size()) return text;
    return std::string(trimmed);
}

std::string project_title(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::string(default_ru);
    std::filesystem::path name = folder->filename();
    // "/a/b/" has an empty last component in std::filesystem; the folder's name is still "b".
    if (name.empty() && folder->has_relative_path()) name = folder->parent_path().filename();
    if (name.empty()) return std::string(default_ru);
    std::string text = unicode::to_utf8_lossy(name.string());
    std::string_view kept = unicode::take_scalars(unicode::trim(text), max_title_scalars);
    std::optional<std::string> title = nonempty(std::string(kept));
    return title ? *title : std::string(default_ru);
}

bool is_default_project_title(std::string_view title) { return title == default_en || title == default_ru; }

model::Project new_project_map(std::optional<std::string> title, bool english) {
    std::optional<std::string> kept = title ? nonempty(std::move(*title)) : std::nullopt;
    std::string text = kept ? std::move(*kept) : std::string(english ? default_en : default_ru);
    if (unicode::scalar_count(text) > max_title_scalars) throw Error("Название проекта должно быть до 160 символов");

    std::string uuid = crypto::uuid_v4();
    std::string hex;
    for (char c : uuid)
        if (c != '-') hex += c;

    model::Card root;
    root.id = "overview";
    root.title = text;
    root.body = english ? "Start research to build the project map."
                        : "Начните исследование, чтобы построить карту проекта.";

    model::Project project;
    project.schemaVersion = 1;
    project.projectId = "project-" + hex;
    project.title = std::move(text);
    project.rootCardId = "overview";
    project.cards.push_back(std::move(root));
    return project;
}

std::string_view demo_document(bool english) { return english ? embedded::demo_en() : embedded::demo_ru(); }

}  // namespace pellumbrax::app::projects
