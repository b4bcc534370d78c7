/*
 * Checks the text of status codes and the form encoder against fixed expected strings. Codes
 * without a phrase must still give text: 599 becomes "599 <unknown status code>", while
 * reason_phrase itself answers with nothing for such a code.
 */
#include "platform/http/status.hpp"

#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace pellumbrax::http {
namespace {

TEST(StatusText, ReasonPhrases) {
    const std::vector<std::pair<std::uint16_t, std::string>> cases = {
        {200, "200 OK"},
        {302, "302 Found"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
    EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
    EXPECT_EQ(reason_phrase(509), std::nullopt);
}

TEST(FormEncode, EscapesAllButUnreservedBytes) {
    EXPECT_EQ(url::form_encode({}), "");
    EXPECT_EQ(url::form_encode({{"a", ""}}), "a=");
    EXPECT_EQ(url::form_encode({{"redirect_uri", "http://127.0.0.1:8/auth/callback"}, {"scope", "a b"}}),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2Fauth%2Fcallback&scope=a+b");
    // Form encoding keeps `*` and escapes `~`, the reverse of what URI escaping does with these
    // two.
    EXPECT_EQ(url::form_encode({{"k", "*-._~!'()"}}), "k=*-._%7E%21%27%28%29");
    // Escaping goes byte by byte over the UTF-8: the two bytes of к become %D0%BA.
    EXPECT_EQ(url::form_encode({{"ключ", "=&+%"}}), "%D0%BA%D0%BB%D1%8E%D1%87=%3D%26%2B%25");
}

}  // namespace
}  // namespace pellumbrax::http
