// Signing a ChatGPT account in through the browser (authorization code with PKCE and an OpenID
// Connect ID token, redirected to the loopback listener), renewing its bearer token, choosing
// the active account and signing out.
#include <utility>

#include "app/ai_connections/chatgpt.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::app::chatgpt {

namespace {

constexpr std::uint64_t renewal_margin = 90;

// What a sign-in of an account already listed needs of it.
struct Requested {
    std::string id;
    std::string subject;
    std::optional<std::string> id_token;  // when its stored tokens have the plan
};

}  // namespace

Status ChatGpt::login(const OpenBrowser& open_browser, const http::Client& web,
                      const std::optional<std::string>& requested_id, bool english) const {
    const runtime::FifoLock::Guard permit = try_sign_in("Вход в ChatGPT уже выполняется");
    std::optional<Requested> requested;
    if (requested_id) {
        requested = with_vault([&](Vault& vault) {
            const auto it = vault.profiles.find(*requested_id);
            if (it == vault.profiles.end()) throw Error("Учётная запись не найдена");
            Requested r{*requested_id, it->second.subject, std::nullopt};
            if (it->second.tokens && it->second.tokens->plan_enabled()) r.id_token = it->second.tokens->id_token;
            return r;
        });
    }
    const std::string host = host_id(host_id_path_);

    std::optional<oauth_loopback::Listener> listener;
    try {
        listener = oauth_loopback::Listener::bind();
    } catch (const Error&) {
        rethrow_with("Не удалось открыть локальный адрес для входа");
    }
    const std::string redirect_uri = listener->redirect_uri();
    const std::string state = oauth_loopback::random();
    const std::string nonce = oauth_loopback::random();
    const std::string verifier = oauth_loopback::random();

    url::Url address = url::Url::parse(at_.authorize());
    const url::Pairs query = {{"client_id", requested ? requested->id : std::string(placeholder_client)},
                              {"ext_agent_host_id", host},
                              {"response_type", "code"},
                              {"redirect_uri", redirect_uri},
                              {"scope", std::string(requested_scopes)},
                              {"resource", at_.api_base},
                              {"state", state},
                              {"nonce", nonce},
                              {"code_challenge", oauth_loopback::code_challenge(verifier)},
                              {"code_challenge_method", "S256"}};
    for (const auto& [name, value] : query) address.append_query_pair(name, value);
    if (!requested) address.append_query_pair("agent_name_hint", "Pellumbrax");
    else if (requested->id_token) address.append_query_pair("id_token_hint", *requested->id_token);
    else address.append_query_pair("prompt", "consent");
    try {
        open_browser(address.text());
    } catch (const std::exception&) {
        throw Error(english ? "Could not open the browser to sign in to ChatGPT"
                            : "Не удалось открыть браузер для входа в ChatGPT");
    }

    oauth_loopback::Callback callback;
    try {
        callback = oauth_loopback::wait_for_callback(*listener, state, english,
                                                     "Вход или доступ к подписке ChatGPT не подтверждён в браузере", {},
                                                     runtime::Deadline::after(limits.sign_in), limits.request);
    } catch (const runtime::TimedOut&) {
        rethrow_with("Время входа истекло. Откройте вход ещё раз.");
    }
    listener.reset();  // the port refuses connections from here

    const std::string account =
        issued_client(requested ? std::optional(requested->id) : std::nullopt, callback.client_id);
    const TokenReply reply = exchange(web, at_,
                                      {{"grant_type", "authorization_code"},
                                       {"client_id", account},
                                       {"code", callback.code},
                                       {"code_verifier", verifier},
                                       {"redirect_uri", redirect_uri},
                                       {"resource", at_.api_base}});
    if (!reply.id_token) throw Error("OpenAI не вернул подтверждение личности");
    const Identity identity = verify(web, at_, *reply.id_token, account, nonce, clock());
    if (requested && identity.sub != requested->subject)
        throw Error("В браузере выбрана другая учётная запись ChatGPT");
    Tokens tokens = reply.into_tokens(std::nullopt, clock());

    return with_vault([&](Vault& held) {
        Vault copy = held;
        const auto it = copy.profiles.find(account);
        if (it != copy.profiles.end() && it->second.subject != identity.sub)
            throw Error("Эта регистрация ChatGPT принадлежит другой учётной записи");
        copy.profiles.insert_or_assign(account, Profile{identity.sub, identity.label(), std::move(tokens)});
        copy.active = account;
        return replace(held, std::move(copy));
    });
}

std::string ChatGpt::bearer(const http::Client& web) const {
    return with_vault([&](Vault& held) -> std::string {
        if (!held.active) throw Error("Войдите через ChatGPT в настройках Pellumbrax");
        const auto it = held.profiles.find(*held.active);
        if (it == held.profiles.end()) throw Error("Учётная запись ChatGPT не найдена");
        const Profile& profile = it->second;
        if (!profile.tokens) throw Error("Войдите через ChatGPT ещё раз");
        const Tokens& stored = *profile.tokens;
        if (!stored.plan_enabled()) throw Error("Подтвердите разрешение на использование подписки в браузере");
        const std::uint64_t at = clock();
        const std::uint64_t due = at > UINT64_MAX - renewal_margin ? UINT64_MAX : at + renewal_margin;
        if (stored.expires_at > due) return *stored.plan_access_token;

        if (!stored.refresh_token) throw Error("Войдите через ChatGPT ещё раз");
        const std::string account = *held.active;
        TokenReply reply;
        try {
            reply = exchange(web, at_,
                             {{"grant_type", "refresh_token"},
                              {"client_id", account},
                              {"refresh_token", *stored.refresh_token},
                              {"resource", at_.api_base}});
        } catch (const Expired&) {
            Vault copy = held;
            copy.profiles[account].tokens.reset();
            copy.active.reset();
            replace(held, std::move(copy));
            throw;
        }
        if (reply.id_token) {
            const Identity identity = verify(web, at_, *reply.id_token, account, std::nullopt, clock());
            if (identity.sub != profile.subject) throw Error("OpenAI вернул другую учётную запись");
        }
        // An empty refresh token in a renewal cannot renew anything later: the good one stays.
        if (reply.refresh_token && reply.refresh_token->empty()) reply.refresh_token.reset();
        Tokens renewed = reply.into_tokens(stored, clock());
        const bool enabled = renewed.plan_enabled();
        std::optional<std::string> token = renewed.plan_access_token;
        Vault copy = held;
        copy.profiles[account].tokens = std::move(renewed);
        replace(held, std::move(copy));
        if (!enabled) throw Error("Разрешение на использование подписки ChatGPT отсутствует");
        return *token;
    });
}

Status ChatGpt::select(const std::string& account) const {
    const runtime::FifoLock::Guard permit = try_sign_in("Дождитесь завершения входа в ChatGPT");
    return with_vault([&](Vault& held) {
        Vault copy = held;
        const auto it = copy.profiles.find(account);
        if (it == copy.profiles.end() || !it->second.tokens) throw Error("Авторизуйте эту учётную запись");
        copy.active = account;
        return replace(held, std::move(copy));
    });
}

Status ChatGpt::logout(const http::Client& web) const {
    const runtime::FifoLock::Guard permit = try_sign_in("Дождитесь завершения входа в ChatGPT");
    bool revoked = true;
    Status status = with_vault([&](Vault& held) {
        Vault copy = held;
        const std::optional<std::string> account = std::move(copy.active);
        copy.active.reset();
        if (!account) return held.status();
        std::optional<Tokens> tokens;
        if (const auto it = copy.profiles.find(*account); it != copy.profiles.end())
            tokens = std::exchange(it->second.tokens, std::nullopt);
        if (tokens && tokens->refresh_token) {
            try {
                revoke(web, at_, *account, *tokens->refresh_token);
            } catch (const Error&) {
                revoked = false;  // its own words are not shown; the sign-out stands
            }
        }
        return replace(held, std::move(copy));
    });
    // The interface's text table finds a message by its whole literal.
    // clang-format off
    if (!revoked)
        throw Error("Выход выполнен в Pellumbrax. OpenAI не подтвердил отзыв доступа. Доступом можно управлять в настройках ChatGPT.");
    // clang-format on
    return status;
}

}  // namespace pellumbrax::app::chatgpt
