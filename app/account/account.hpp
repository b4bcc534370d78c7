// The web account as the rest of the application sees it so far: the service addresses chosen
// at start-up and the signed-in account, if any. Sign-in, sessions and sync build on this.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/history/operation.hpp"

namespace pellumbrax::app::account {

// The completion of a browser sign-in, carried by a deep link
// "<scheme>://account/complete?code=…&state=…" in one of the program's own schemes.
struct BrowserSignIn {
    std::string code;
    std::string state;

    bool operator==(const BrowserSignIn&) const = default;
};

// The completion a deep link carries, or nullopt for any other link (another scheme, host or
// path, a missing or empty code or state, text that is no URL).
std::optional<BrowserSignIn> browser_sign_in_of(std::string_view link, std::span<const std::string> schemes);

class Account {
public:
    // Chooses the API and web addresses (the given override, else the environment, else the
    // built-in ones) and checks both with the address rule; its refusal is the error.
    static Account open(const std::filesystem::path& data_dir, std::optional<std::string> api_override = std::nullopt,
                        std::optional<std::string> web_override = std::nullopt);

    const std::string& api_base() const { return api_base_; }
    const std::string& web_base() const { return web_base_; }
    // The signed-in account's id; none while nobody is signed in.
    std::optional<std::string> account_id() const { return std::nullopt; }
    // Who hand edits are recorded for: the signed-in account; none while signed out.
    std::optional<history::Author> history_author() const { return std::nullopt; }
    // Hands a browser sign-in completion to the account. Browser sign-in cannot be started yet,
    // so no sign-in is ever waiting for one and the completion is dropped.
    void complete_browser_sign_in(const BrowserSignIn&) const {}

private:
    Account(std::string api, std::string web) : api_base_(std::move(api)), web_base_(std::move(web)) {}
    std::string api_base_;
    std::string web_base_;
};

}  // namespace pellumbrax::app::account
