// A project document handed over on the command line: the argument grammar, the ticket and its
// hand-shake files beside the document, and the reading of a document file for the import.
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

// The text without a last character that the bounded read cut in two; such a text is too long
// to be a document anyway, and the cut is ours, not the file's.
std::string_view without_cut_character(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? text.substr(0, text.size() - back) : text;
    }
    return text;
}

ImportEvent import_event(const ImportFile& import_file, const std::filesystem::path& path) {
    try {
        return {import_file(path).project.projectId, std::nullopt};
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

std::optional<ImportEvent> CliImport::run(const ImportFile& import_file) const {
    if (!ticket) return import_event(import_file, path);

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
    ImportEvent event = import_event(import_file, path);
    if (folder) {
        try {
            ticket->acknowledge(folder->fd(), event);
        } catch (const Error&) {
        }
    }
    return event;
}

DocumentFile read_document_file(const std::filesystem::path& path) {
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
    // One byte more than a document may have, so that a longer file gets the document's own
    // refusal from the parser.
    std::string text = os::read_file_head(canonical.string(), model::max_document_bytes + 1);
    if (!unicode::is_valid_utf8(text.size() > model::max_document_bytes ? without_cut_character(text) : text)) {
        try {
            throw Error("stream did not contain valid UTF-8");
        } catch (...) {
            rethrow_with("Не удалось прочитать карту в UTF-8");
        }
    }

    std::optional<std::filesystem::path> repository;
    std::filesystem::path folder = canonical.parent_path();
    if (is_marked(folder.filename().string())) repository = folder.parent_path();
    return {std::move(canonical), std::move(repository), std::move(text)};
}

}  // namespace pellumbrax::app::projects
