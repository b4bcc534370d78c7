// A project document handed over on the command line: the argument grammar, the ticket and its
// hand-shake files beside the document, and the one operation that reads a document file into
// the store.
#include <climits>
#include <cstdlib>
#include <fstream>

#include "app/projects/commands.hpp"
#include "core/model/document.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/os/folder.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::projects {

namespace {

constexpr std::string_view marked_folders[] = {".pellumbrax", ".vostrel", ".quorvane"};

bool is_marked(const std::string& name) {
    for (std::string_view m : marked_folders)
        if (name == m) return true;
    return false;
}

// The result file is meant for the requesting program, which may run as another user: read and
// write for everyone, as far as the file-creation mask allows.
mode_t result_mode() {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
            break;
        }
    }
    return 0666 & ~mask;
}

ImportEvent import_event(const store::Store& store, const std::filesystem::path& path,
                         const SetLastProject& set_last_project) {
    try {
        return {import_file(store, path, set_last_project).project.projectId, std::nullopt};
    } catch (const Error&) {
        return {std::nullopt, error_chain(std::current_exception())};
    }
}

}  // namespace

std::optional<Ticket> Ticket::parse(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
    }
    return Ticket{std::string(text)};
}

void Ticket::acknowledge(int dir_fd, const ImportEvent& event) const {
    os::AtomicWrite how;
    how.mode = result_mode();
    how.replace = true;
    how.temp_name = ".import-writing-" + text + ".tmp";
    os::write_file_atomic_at(dir_fd, ".import-result-" + text + ".json", json::to_text(event), how);
}

std::optional<CliImport> parse_cli_import(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    if (args.size() != 3 && args.size() != 5) return std::nullopt;
    if (args[1] != "import") return std::nullopt;
    CliImport out;
    out.path = cwd / args[2];
    if (args.size() == 5) {
        if (args[3] == "--queued") out.queued = true;
        else if (args[3] != "--receipt") return std::nullopt;
        out.ticket = Ticket::parse(args[4]);
        if (!out.ticket) return std::nullopt;
        if (out.queued) {
            if (out.path.filename() != "project.json" || !is_marked(out.path.parent_path().filename().string()))
                return std::nullopt;
        }
    }
    return out;
}

std::optional<ImportEvent> CliImport::run(const store::Store& store, const SetLastProject& set_last_project) const {
    if (!ticket) return import_event(store, path, set_last_project);

    std::optional<os::Folder> folder;
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        try {
            folder.emplace(os::Folder::open(parent.string()));
        } catch (const Error&) {
        }
    }
    if (queued) {
        if (!folder) return std::nullopt;
        try {
            folder->remove_file(".import-request-" + ticket->text);
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    ImportEvent event = import_event(store, path, set_last_project);
    if (folder) {
        try {
            ticket->acknowledge(folder->fd(), event);
        } catch (const Error&) {
        }
    }
    return event;
}

store::StoredProject import_file(const store::Store& store, const std::filesystem::path& path,
                                 const SetLastProject& set_last_project) {
    char resolved[PATH_MAX];
    // A NUL (possible in a handed-over launch) would end the path early for the system.
    const bool cut = path.native().find('\0') != std::string::npos;
    if (cut || ::realpath(path.c_str(), resolved) == nullptr) {
        int code = cut ? EINVAL : errno;
        try {
            throw Error(os::system_message(code));
        } catch (...) {
            rethrow_with("Файл карты недоступен");
        }
    }
    std::filesystem::path canonical(resolved);

    // Opened without blocking and checked to be a regular file on the descriptor, so a FIFO or a
    // device cannot hang the import (and with it start-up or the write lock).
    std::string text;
    try {
        text = os::read_file(canonical.string(), model::max_document_bytes);
    } catch (const os::FileError& e) {
        if (e.kind() != os::FileError::Kind::too_large) throw;
        rethrow_with("Не удалось прочитать карту в UTF-8");
    }
    if (!unicode::is_valid_utf8(text)) {
        try {
            throw Error("stream did not contain valid UTF-8");
        } catch (...) {
            rethrow_with("Не удалось прочитать карту в UTF-8");
        }
    }

    std::optional<std::filesystem::path> repository;
    std::filesystem::path folder = canonical.parent_path();
    if (is_marked(folder.filename().string())) repository = folder.parent_path();

    model::Project project = model::Project::parse(text);
    store::StoredProject stored = store.import(std::move(project), canonical, repository);
    if (set_last_project) {
        // Stored already: the outcome is the project, whether or not it could be remembered.
        try {
            set_last_project(stored.project.projectId);
        } catch (const Error&) {
        }
    }
    return stored;
}

}  // namespace pellumbrax::app::projects
