// Writing and reading a whole file of a test's scratch tree in one call, and stand-in programs.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pellumbrax::testing {

// Writes the bytes to path, making the folders above it first.
inline void put_file(const std::filesystem::path& path, const std::string& bytes = "") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes an executable shell script to path: a stand-in for a program a test must not run for real.
inline void put_program(const std::filesystem::path& path, const std::string& script) {
    put_file(path, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The bytes of the file; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every byte of every file under the folder, one after another (a database and its journals
// included): for checking that a secret reached no file.
inline std::string every_byte(const std::filesystem::path& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        all += file_text(entry.path());
    }
    return all;
}

}  // namespace pellumbrax::testing
