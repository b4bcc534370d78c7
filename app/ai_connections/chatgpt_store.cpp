// The ChatGPT account store: the plan and account-id rules, converting a token reply, the
// status answer, the host id file, and the vault behind its lock.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "app/ai_connections/chatgpt.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::chatgpt {

namespace {

// The scope's words, split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const unicode::Decoded d = unicode::decode(text, pos);
        if (d.valid && unicode::is_white_space(d.code_point)) {
            if (pos > start) out.push_back(text.substr(start, pos - start));
            start = pos + d.length;
        }
        pos += d.length;
    }
    if (pos > start) out.push_back(text.substr(start, pos - start));
    return out;
}

bool bearer_type(std::string_view type) {
    constexpr std::string_view bearer = "bearer";
    if (type.size() != bearer.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != bearer[i]) return false;
    }
    return true;
}

bool client_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

bool Tokens::plan_enabled() const {
    if (!plan_access_token) return false;
    const std::vector<std::string_view> granted = words(scope);
    const auto has = [&](std::string_view word) {
        return std::find(granted.begin(), granted.end(), word) != granted.end();
    };
    return has("chatgpt.tokens.use.direct") && has("resource.invoke");
}

Status Vault::status() const {
    Status status{active, {}};
    for (const auto& [id, profile] : profiles)
        status.accounts.push_back(
            Account{id, profile.label, profile.tokens.has_value(), profile.tokens && profile.tokens->plan_enabled()});
    return status;
}

Tokens TokenReply::into_tokens(const std::optional<Tokens>& previous, std::uint64_t now) const {
    Tokens tokens;
    if (access_token && !access_token->empty()) {
        if (!token_type || !bearer_type(*token_type)) throw Error("OpenAI вернул неподдерживаемый тип токена");
        tokens.plan_access_token = *access_token;
    }
    const std::uint64_t lifetime = expires_in.value_or(0);
    tokens.expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - now
                            ? std::numeric_limits<std::uint64_t>::max()
                            : now + lifetime;
    if (refresh_token) tokens.refresh_token = *refresh_token;
    else if (previous) tokens.refresh_token = previous->refresh_token;
    if (id_token) tokens.id_token = *id_token;
    else if (previous) tokens.id_token = previous->id_token;
    else throw Error("Отсутствует ID-токен ChatGPT");
    if (scope) tokens.scope = *scope;
    else if (previous) tokens.scope = previous->scope;
    return tokens;
}

std::string Identity::label() const {
    if (email && !unicode::trim(*email).empty()) return *email;
    if (name) return *name;
    return "Учётная запись ChatGPT";
}

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string issued_client(const std::optional<std::string>& requested, const std::optional<std::string>& returned) {
    if (requested && returned && *requested != *returned) throw Error("Регистрация ChatGPT изменилась во время входа");
    const std::optional<std::string>& taken = returned ? returned : requested;
    if (!taken) throw Error("OpenAI не вернул идентификатор регистрации Pellumbrax");
    if (taken->empty() || taken->size() > 256 || !std::all_of(taken->begin(), taken->end(), client_id_byte) ||
        *taken == placeholder_client)
        throw Error("Некорректный идентификатор регистрации ChatGPT");
    return *taken;
}

std::string host_id(const std::filesystem::path& path) {
    constexpr std::string_view prefix = "urn:uuid:";
    for (;;) {
        std::string text;
        try {
            text = os::read_file(path.string(), 4096);
            if (!unicode::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
        } catch (const os::FileError& e) {
            if (e.kind() != os::FileError::Kind::not_found) throw;
            if (!path.has_parent_path()) throw Error("Папка Pellumbrax недоступна");
            const std::string made = std::string(prefix) + crypto::uuid_v4();
            try {
                os::write_file_atomic(path.string(), made, os::AtomicWrite{0600, false, {}});
                return made;
            } catch (const os::FileError& w) {
                if (w.kind() == os::FileError::Kind::exists) continue;  // another program wrote it first
                throw;
            }
        }
        if (text.size() < prefix.size() || !text.starts_with(prefix))
            throw Error("Некорректный идентификатор Pellumbrax");
        const std::string_view uuid = std::string_view(text).substr(prefix.size());
        // The "urn:uuid:" form is taken whole above, so a second prefix is not a UUID here.
        if (uuid.starts_with("urn:")) throw Error("Некорректный идентификатор Pellumbrax");
        try {
            crypto::uuid_canonical(uuid);
        } catch (const Error&) {
            rethrow_with("Некорректный идентификатор Pellumbrax");
        }
        return text;
    }
}

ChatGpt::ChatGpt(std::filesystem::path host_id_path, Addresses at)
    : host_id_path_(std::move(host_id_path)),
      at_(std::move(at)),
      vault_lock_(std::make_unique<runtime::FifoLock>()),
      slot_(std::make_unique<std::optional<Vault>>()),
      sign_in_(std::make_unique<runtime::FifoLock>()),
      in_place_(std::make_unique<std::stop_source>()) {}

ChatGpt::ChatGpt(ChatGpt&&) noexcept = default;
ChatGpt::~ChatGpt() = default;

ChatGpt ChatGpt::open(const std::filesystem::path& data_dir, Addresses at) {
    return ChatGpt(data_dir / std::string(host_id_file), std::move(at));
}

runtime::FifoLock::Guard ChatGpt::lock_vault() const { return vault_lock_->lock(in_place_->get_token()); }

runtime::FifoLock::Guard ChatGpt::try_sign_in(std::string_view busy) const {
    try {
        return sign_in_->try_lock();
    } catch (const runtime::WouldBlock&) {
        throw Error(std::string(busy));
    }
}

Status ChatGpt::replace(Vault& held, Vault next) {
    Status status = next.status();
    held = std::move(next);
    return status;
}

Status ChatGpt::status() const {
    return with_vault([](Vault& vault) { return vault.status(); });
}

bool ChatGpt::plan_access() const {
    return with_vault([&](Vault& vault) {
        if (!vault.active) return false;
        const auto it = vault.profiles.find(*vault.active);
        if (it == vault.profiles.end() || !it->second.tokens) return false;
        const Tokens& tokens = *it->second.tokens;
        return tokens.plan_enabled() && (clock() < tokens.expires_at || tokens.refresh_token.has_value());
    });
}

std::optional<std::string> ChatGpt::usage_key() const {
    return with_vault([](Vault& vault) -> std::optional<std::string> {
        if (!vault.active) return std::nullopt;
        const auto it = vault.profiles.find(*vault.active);
        if (it == vault.profiles.end() || !it->second.tokens || !it->second.tokens->plan_access_token)
            return std::nullopt;
        return model::fingerprint(std::string_view(*it->second.tokens->plan_access_token));
    });
}

}  // namespace pellumbrax::app::chatgpt
