// The sync address: accepted addresses normalised, others refused.
#include "app/sync_url/sync_url.hpp"

#include <gtest/gtest.h>

#include <exception>

#include "platform/error/error.hpp"

namespace pellumbrax::app {
namespace {

TEST(SyncUrl, NormalisesAcceptedAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {" https://h/api// ", "https://h/api/"},
        {"https://Example.COM", "https://example.com/"},
        {"http://localhost:8080/sync", "http://localhost:8080/sync/"},
        {"http://127.0.0.1/", "http://127.0.0.1/"},
        {"http://[::1]:9/a///", "http://[::1]:9/a/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sync_url(in), out) << in;
}

std::string refusal(const char* text) {
    try {
        sync_url(text);
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return "accepted";
}

TEST(SyncUrl, RefusesOtherAddresses) {
    const std::string https = "Для удалённого сервера нужен адрес HTTPS. HTTP доступен на этом компьютере";
    const std::string only = "Адрес сервера должен содержать только протокол, хост и путь";
    EXPECT_EQ(refusal("http://example.com/"), https);
    EXPECT_EQ(refusal("http://127.0.0.2/"), https);
    EXPECT_EQ(refusal("ftp://localhost/"), https);
    EXPECT_EQ(refusal("https://user@h/"), only);
    EXPECT_EQ(refusal("https://h/?q=1"), only);
    EXPECT_EQ(refusal("https://h/#f"), only);
    const std::string bad = refusal("not a url");
    EXPECT_EQ(bad.rfind("Укажите адрес сервера синхронизации: ", 0), 0u) << bad;
    EXPECT_GT(bad.size(), std::string("Укажите адрес сервера синхронизации: ").size());
}

}  // namespace
}  // namespace pellumbrax::app
