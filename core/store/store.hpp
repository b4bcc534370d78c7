// The handle of the project database: its file path, the schema created at open, and a freshly
// configured connection for every operation. No connection or cache lives between operations.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/store/sqlite.hpp"

namespace pellumbrax::store {

// The database file inside the data directory.
inline constexpr std::string_view database_file_name = "quorvane.db";

// Cheap to copy and to share between threads: it holds only the path.
class Store {
public:
    // Creates the parent directory (and its missing ancestors), then every missing table and
    // index. Existing tables are left exactly as they are.
    static Store open(const std::filesystem::path& path);

    // A new connection: read-write, created when missing, URI names, no per-connection mutex;
    // 5 s busy timeout; foreign keys on. Use it on one thread and drop it when the operation ends.
    Connection connection() const;

    // Exactly as passed to open.
    const std::filesystem::path& path() const { return path_; }

private:
    explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace pellumbrax::store
