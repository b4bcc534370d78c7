// The folder tools: pages of a selected folder's files, a literal search, budgeted line ranges
// recorded as reads, and read ranges attached to a card as cited sources.
#include <algorithm>
#include <filesystem>

#include "app/map_assistant/tools/arguments.hpp"
#include "app/map_assistant/tools/bodies.hpp"
#include "app/research/repository.hpp"
#include "platform/json/write.hpp"

namespace pellumbrax::tools {

namespace {

constexpr uint64_t max_range_lines = 100;
constexpr uint64_t request_budget = 0x40000;
constexpr uint64_t call_budget = 0x6000;
constexpr size_t max_evidence = 12;

// What a returned line costs of the reading budget: its JSON string form and one more byte.
uint64_t line_cost(const std::string& line) { return json::dump(nlohmann::json(line)).size() + 1; }

}  // namespace

nlohmann::json list_folder_files(Draft& draft, const MapTools&, const Args& args) {
    return draft.folders.list(read_arguments<folders::List>(args));
}

nlohmann::json search_folder_files(Draft& draft, const MapTools&, const Args& args) {
    return draft.folders.search(read_arguments<folders::Search>(args));
}

nlohmann::json read_folder_file(Draft& draft, const MapTools&, const Args& args) {
    const folders::Range range = read_arguments<folders::Range>(args);
    if (range.startLine < 1 || range.endLine < range.startLine || range.endLine - range.startLine >= max_range_lines)
        throw Error("Read at most 100 lines per call, starting at line 1 or later");
    if (draft.read_bytes >= request_budget) throw Error("The source reading budget for this request has been reached");
    const folders::Folder& folder = draft.folders.folder(range.folderId);
    if (std::find(folder.files->begin(), folder.files->end(), range.path) == folder.files->end())
        throw Error("Choose a file from list_folder_files or search_folder_files");
    const uint64_t budget = std::min(call_budget, request_budget - draft.read_bytes);

    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(folder.root, ec);
    if (ec) throw Error(ec.message());
    research::ReadFile file = research::read_repository_file(root, range.path);
    const uint64_t total = file.lines.size();
    if (range.startLine > std::max<uint64_t>(total, 1))
        throw Error("Start line exceeds the indexed file length (" + std::to_string(total) + ")");

    std::vector<std::string> taken;
    uint64_t spent = 0;
    for (uint64_t line = range.startLine; line <= range.endLine && line <= total; ++line) {
        const std::string& text = file.lines[line - 1];
        const uint64_t cost = line_cost(text);
        if (spent + cost > budget) break;
        spent += cost;
        taken.push_back(text);
    }
    if (total > 0 && taken.empty()) throw Error("This line is longer than the available reading budget");

    const uint64_t end = taken.empty() ? 0 : range.startLine + taken.size() - 1;
    draft.read_bytes += spent;
    draft.reads[{range.folderId, range.path}].push_back({file.digest, taken, range.startLine});
    return {{"endLine", end},
            {"folderId", range.folderId},
            {"lines", std::move(taken)},
            {"nextLine", end < total ? nlohmann::json(end + 1) : nlohmann::json(nullptr)},
            {"path", range.path},
            {"startLine", range.startLine},
            {"totalLines", total}};
}

nlohmann::json attach_folder_evidence(Draft& draft, const MapTools&, const Args& args) {
    const folders::Evidence evidence = read_arguments<folders::Evidence>(args);
    if (evidence.files.empty() || evidence.files.size() > max_evidence)
        throw Error("Attach between one and twelve read excerpts");
    const std::vector<model::Source> sources = folders::Folders::citations(evidence.files, draft.reads);
    model::Project project = draft.project;
    model::Card cited = card(project, evidence.cardId);
    for (const model::Source& source : sources)
        if (std::find(cited.sources.begin(), cited.sources.end(), source) == cited.sources.end())
            cited.sources.push_back(source);
    project.replace_card(std::move(cited));
    draft.project = std::move(project);
    return {{"id", evidence.cardId}};
}

}  // namespace pellumbrax::tools
