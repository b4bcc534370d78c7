// Environment variables, the home directory and the XDG base directories.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellumbrax::os {

// The variable's value when it is set (possibly empty), else nullopt.
std::optional<std::string> env(const std::string& name);

// HOME when set and not empty, else the home directory of the user database entry.
std::optional<std::string> home_dir();

// XDG_DATA_HOME when it is an absolute path, else HOME/.local/share; nullopt without a home.
std::optional<std::string> data_home();

// The place where desktop entries are looked up first: XDG_DATA_HOME exactly as set (even a
// relative or empty value, which callers then skip as not absolute), else HOME/.local/share.
std::optional<std::string> data_home_as_set();

// XDG_DATA_DIRS split at ":" with every item kept as given; "/usr/local/share", "/usr/share"
// when the variable is unset.
std::vector<std::string> data_dirs();

// XDG_CONFIG_HOME when it is an absolute path, else HOME/.config; nullopt without a home.
std::optional<std::string> config_home();

// XDG_RUNTIME_DIR when it is an absolute path, else nullopt.
std::optional<std::string> runtime_dir();

}  // namespace pellumbrax::os
