/*
 * Checks the URL library through its public interface: text goes in, and normalised text,
 * components or an error reason come out. Table-driven tests parse a row's input and compare one
 * result with the expected value. Other tests take a parsed Url through its setters and query-pair
 * methods, where a later expectation depends on the earlier calls on the same object. The percent
 * and form codecs are tested directly on byte strings.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"

namespace pellumbrax::url {
namespace {

// Turns a parse into a comparable string, so an input that is wrongly accepted shows up as a plain
// mismatch with "no error". An exception of another type is not caught and fails the calling test.
std::string parse_error(std::string_view input) {
    try {
        Url::parse(input);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Rows pair an input with the exact text() it must give. Ports show the rule: http with :0080
// loses it because the number is 80, while https with :80 keeps it because 80 is not the https
// default.
TEST(Url, ParsesAndSerialises) {
    struct Case {
        std::string_view input, text;
    };
    // Credentials end at the last "@" and the password starts at the first ":", so "us@er:p:w@h"
    // gives us%40er and p%3Aw. In "foo:/..//p" the path left is "//p" with no host; the "/." in
    // front keeps it from being read as a host when parsed again.
    const Case cases[] = {
        {" HTTPS://Example.COM:443/a/./b/../c?x=1#f ", "https://example.com/a/c?x=1#f"},
        {"http://example.com", "http://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:0080/", "http://example.com/"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"http://localhost:8080/api", "http://localhost:8080/api"},
        {"https://example.com:80/", "https://example.com:80/"},
        {"ws://h:80/", "ws://h/"},
        {"wss://h:443/", "wss://h/"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http:/h/x", "http://h/x"},
        {"http:///h/x", "http://h/x"},
        {"http://1.2.3.0x/", "http://1.2.3.0/"},
        {"http:h/x", "http://h/x"},
        {"http://h/a/b/../../..", "http://h/"},
        {"http://h/a/%2e%2E/b/%2e", "http://h/b/"},
        {"http://h/a/..", "http://h/"},
        {"http://h/./a", "http://h/a"},
        {"http://h/a b/\"q\"/{x}/`/?", "http://h/a%20b/%22q%22/%7Bx%7D/%60/?"},
        {"http://h/ü", "http://h/%C3%BC"},
        {"http://h/?a b&c='d'<>", "http://h/?a%20b&c=%27d%27%3C%3E"},
        {"foo://h/?a b&c='d'", "foo://h/?a%20b&c='d'"},
        {"http://h/#a b`c", "http://h/#a%20b%60c"},
        {"http://h/\t\na\rb", "http://h/ab"},
        {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
        {"http://us@er:p:w@h/", "http://us%40er:p%3Aw@h/"},
        {"http://:@h/", "http://h/"},
        {"http://user@h/", "http://user@h/"},
        {"http://:pw@h/", "http://:pw@h/"},
        {"http://EXAMPLE.com./", "http://example.com./"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://bücher.de/", "http://xn--bcher-kva.de/"},
        {"http://ＥＸＡＭＰＬＥ.com/", "http://example.com/"},
        {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
        {"mailto:User@Example.com", "mailto:User@Example.com"},
        {"pellumbrax://account/complete?code=a&state=b", "pellumbrax://account/complete?code=a&state=b"},
        {"Pellumbrax://Account/complete", "pellumbrax://Account/complete"},
        {"foo:///a/../b", "foo:///b"},
        {"foo://h:80/", "foo://h:80/"},
        {"foo:/..//p", "foo:/.//p"},
        {"data:text/plain,a b ?q", "data:text/plain,a b%20?q"},
        {"javascript:alert(1)", "javascript:alert(1)"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ does not stop the loop, so several rows
        // can fail in one run.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Url::parse(c.input).text(), c.text);
    }
}

// The last IPv4 part fills the bytes that are left: in 192.168.257 it covers two, and 257 = 1*256
// + 1 gives 192.168.1.1. In the same way 2130706433 = 127*2^24 + 1 gives 127.0.0.1.
TEST(Url, Ipv4AndIpv6Hosts) {
    struct Case {
        std::string_view input, host;
        HostKind kind;
    };
    const Case cases[] = {
        {"http://127.1/", "127.0.0.1", HostKind::ipv4},
        {"http://0x7f.1/", "127.0.0.1", HostKind::ipv4},
        {"http://0177.0.0.1/", "127.0.0.1", HostKind::ipv4},
        {"http://2130706433/", "127.0.0.1", HostKind::ipv4},
        {"http://192.168.257/", "192.168.1.1", HostKind::ipv4},
        {"http://0x/", "0.0.0.0", HostKind::ipv4},
        {"http://1.2.3.4./", "1.2.3.4", HostKind::ipv4},
        {"http://[::1]/", "[::1]", HostKind::ipv6},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", HostKind::ipv6},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", HostKind::ipv6},
        {"http://[1:0:0:2::]/", "[1:0:0:2::]", HostKind::ipv6},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]", HostKind::ipv6},
        {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", HostKind::ipv6},
        {"http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]", HostKind::ipv6},
        {"http://1.2.3.09x/", "1.2.3.09x", HostKind::domain},
        {"foo://127.1/", "127.1", HostKind::opaque},
        {"foo:///x", "", HostKind::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Url u = Url::parse(c.input);
        EXPECT_EQ(u.host(), std::string(c.host));
        EXPECT_EQ(u.host_kind(), c.kind);
    }
    EXPECT_FALSE(Url::parse("mailto:x@y").has_host());
}

// Reasons are compared word for word, so rewording an Error message in the parser breaks these
// rows.
TEST(Url, RefusesWithReasons) {
    struct Case {
        std::string_view input, error;
    };
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"example.com/path", "relative URL without a base"},
        {"/just/a/path", "relative URL without a base"},
        {"1http://h/", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://?x", "empty host"},
        {"http:///", "empty host"},
        {"http://user@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8o/", "invalid port number"},
        {"http://h:99999999999999999999/", "invalid port number"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://1.2.3.08/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[::1::]/", "invalid IPv6 address"},
        {"http://[1::2.3.4]/", "invalid IPv6 address"},
        {"http://[::01.2.3.4]/", "invalid IPv6 address"},
        {"http://ex ample.com/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"foo://a b/", "invalid domain character"},
        {"http://xn--a.com/", "invalid international domain name"},
        {"http://a\xe2\x80\x8d.com/", "invalid international domain name"},
        {"file:///etc/passwd", "file URLs are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_error(c.input), c.error);
    }
}

TEST(Url, ResolvesReferencesAgainstBase) {
    // The last segment "d;p" is dropped before a relative path is added, so "g" lands in /b/c/.
    // "?y" keeps the path, "#s" keeps path and query, and surplus ".." stop at the root.
    const Url base = Url::parse("http://a/b/c/d;p?q");
    struct Case {
        std::string_view reference, text;
    };
    // The reference-resolution examples of RFC 3986, as browsers resolve them.
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"g/../h", "http://a/b/c/h"},
        {"http:g", "http://a/b/c/g"},
        {"https:g", "https://g/"},
        {"\\\\x\\y", "http://x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(base.join(c.reference).text(), c.text);
    }
    // The account service paths: relative to a base that ends in a slash.
    EXPECT_EQ(Url::parse("https://svc.example/api/").join("account/browser/exchange").path(),
              "/api/account/browser/exchange");
    EXPECT_EQ(Url::parse("https://svc.example/").join("api/account/browser/exchange").path(),
              "/api/account/browser/exchange");
    // Without a trailing slash "api" is the last segment and is replaced, so a base must end in
    // "/" to keep its prefix.
    EXPECT_EQ(Url::parse("https://svc.example/api").join("v1/sync").text(), "https://svc.example/v1/sync");

    // An opaque path has no segments to resolve against: a reference that is just a fragment is
    // accepted, while "other" is refused.
    const Url opaque = Url::parse("mailto:x@y");
    EXPECT_EQ(opaque.join("#top").text(), "mailto:x@y#top");
    try {
        opaque.join("other");
        // Reached when join returns without throwing, so a missing error cannot pass unnoticed.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "relative URL with a cannot-be-a-base base");
    }
}

TEST(Url, Components) {
    // The host comes back in lower case, while the user name keeps its %20, as the accessor
    // returns the escaped form.
    Url u = Url::parse("https://us%20er:pw@Host.example:8443/a/b?q=1#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.username(), "us%20er");
    EXPECT_EQ(u.password(), "pw");
    EXPECT_TRUE(u.has_credentials());
    EXPECT_EQ(u.host(), "host.example");
    EXPECT_EQ(u.port(), 8443);
    EXPECT_EQ(u.path(), "/a/b");
    EXPECT_EQ(u.path_segments(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u.query(), "q=1");
    EXPECT_EQ(u.fragment(), "frag");
    EXPECT_TRUE(u.is_special());

    // "?" and "#" with nothing after them give parts that are present but empty, not nullopt, so
    // text() writes both marks back.
    Url plain = Url::parse("https://h/?#");
    EXPECT_EQ(plain.query(), "");
    EXPECT_EQ(plain.fragment(), "");
    EXPECT_EQ(plain.port(), std::nullopt);
    EXPECT_EQ(plain.port_or_default(), 443);
    EXPECT_EQ(plain.text(), "https://h/?#");
    EXPECT_EQ(Url::parse("https://h"), Url::parse("HTTPS://H:443/"));
}

TEST(Url, Loopback) {
    struct Case {
        std::string_view input;
        bool loopback;
    };
    const Case cases[] = {
        {"http://localhost:8080/", true},  {"http://LOCALHOST/", true},  {"http://127.0.0.1/", true},
        {"http://127.1/", true},           {"http://127.255.0.9/", true}, {"http://[::1]:9/", true},
        {"http://[0::1]/", true},          {"http://128.0.0.1/", false},  {"http://localhost.example/", false},
        {"http://[::2]/", false},          {"foo://localhost/", false},   {"mailto:localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Url::parse(c.input).is_loopback(), c.loopback);
    }
}

TEST(Url, Setters) {
    Url u = Url::parse("https://h/api//?x#y");
    u.set_path("/api/");
    u.set_query(std::nullopt);
    u.set_fragment(std::nullopt);
    EXPECT_EQ(u.text(), "https://h/api/");
    // A special URL keeps at least the root, so an empty path serialises as "/".
    u.set_path("");
    EXPECT_EQ(u.text(), "https://h/");
    // ".." removes "a b" and leaves "c?#"; bare, those two marks would start a query and a
    // fragment when the text is parsed again, so they are escaped.
    u.set_path("a b/../c?#");
    EXPECT_EQ(u.text(), "https://h/c%3F%23");
    u.set_query("a b#'");
    u.set_fragment("x y");
    EXPECT_EQ(u.text(), "https://h/c%3F%23?a%20b%23%27#x%20y");

    Url opaque = Url::parse("mailto:x");
    opaque.set_path("/y");
    EXPECT_EQ(opaque.text(), "mailto:x");
}

TEST(Url, QueryPairs) {
    Url u = Url::parse("https://accounts.example/o/oauth2/auth?hl=ru");
    u.append_query_pair("client_id", "id.apps");
    // ":" and "/" are escaped within the value, and query_pairs below must give the address back
    // unchanged.
    u.append_query_pair("redirect_uri", "http://127.0.0.1:5000/auth/callback");
    u.append_query_pair("scope", "openid email ~x!'()*");
    EXPECT_EQ(u.text(),
              "https://accounts.example/o/oauth2/auth?hl=ru&client_id=id.apps"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Fcallback&scope=openid+email+%7Ex%21%27%28%29*");
    Pairs pairs = u.query_pairs();
    // Fatal on purpose: the lines below index elements 2 and 3, which must exist.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[2].second, "http://127.0.0.1:5000/auth/callback");
    EXPECT_EQ(pairs[3].second, "openid email ~x!'()*");

    // With no query yet, the pair follows "?" without a leading "&", and an empty value keeps its
    // "=".
    Url fresh = Url::parse("https://h/p");
    fresh.append_query_pair("a", "");
    EXPECT_EQ(fresh.text(), "https://h/p?a=");

    // The new value takes the place of the first a, and the later a=3 is dropped.
    Url s = Url::parse("https://h/?a=1&b=2&a=3");
    s.set_query_pair("a", "x y");
    EXPECT_EQ(s.query(), "a=x+y&b=2");
    // c is not there yet, so it goes to the end; a bare "&" as its value would split the pair on
    // reading, hence %26.
    s.set_query_pair("c", "&");
    EXPECT_EQ(s.query(), "a=x+y&b=2&c=%26");

    // The loopback callback's query: "+" is a space, escapes decoded, repeated keys kept.
    Url cb = Url::parse("http://127.0.0.1/auth/callback?state=%53+1&code=C&&code=D&flag");
    // %53 is "S", so state is "S 1"; "&&" adds no pair, and "flag" without "=" gets an empty
    // value.
    EXPECT_EQ(cb.query_pairs(), (Pairs{{"state", "S 1"}, {"code", "C"}, {"code", "D"}, {"flag", ""}}));
    EXPECT_TRUE(Url::parse("http://h/").query_pairs().empty());
}

TEST(FormEncoding, RoundTripsAndReplacesInvalidUtf8) {
    const Pairs pairs = {{"grant_type", "refresh_token"}, {"a b", "c+d&e=f"}, {"ключ", "значение"}, {"", "%"}};
    const std::string text = form_encode(pairs);
    EXPECT_EQ(text,
              "grant_type=refresh_token&a+b=c%2Bd%26e%3Df&%D0%BA%D0%BB%D1%8E%D1%87="
              "%D0%B7%D0%BD%D0%B0%D1%87%D0%B5%D0%BD%D0%B8%D0%B5&=%25");
    EXPECT_EQ(form_decode(text), pairs);
    // FF is not valid UTF-8 and becomes U+FFFD. A lone "=" is a pair of two empty strings, unlike
    // an empty sequence. The expected literal is split because "A" would otherwise be read as a
    // further hex digit of \xBD.
    EXPECT_EQ(form_decode("a=%FF%41&=&b"), (Pairs{{"a", "\xEF\xBF\xBD" "A"}, {"", ""}, {"b", ""}}));
    EXPECT_EQ(form_decode("x=%zz%4"), (Pairs{{"x", "%zz%4"}}));
}

TEST(PercentEncoding, Sets) {
    const std::string all = " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!\x01\x7f\xc3\xa9";
    // This set and the next three leave "%" alone, so escapes already in the text are not escaped
    // twice; the component set does escape it.
    EXPECT_EQ(percent_encode(all, EncodeSet::c0_control), " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!%01%7F%C3%A9");
    EXPECT_EQ(percent_encode(all, EncodeSet::fragment), "%20%22#$%&'()*+,/:;%3C=%3E?@[\\]^%60{|}~!%01%7F%C3%A9");
    EXPECT_EQ(percent_encode(all, EncodeSet::path), "%20%22%23$%&'()*+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D~!%01%7F%C3%A9");
    EXPECT_EQ(percent_encode(all, EncodeSet::userinfo),
              "%20%22%23$%&'()*+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!%01%7F%C3%A9");
    EXPECT_EQ(percent_encode(all, EncodeSet::component),
              "%20%22%23%24%25%26'()*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!%01%7F%C3%A9");
    EXPECT_EQ(percent_encode("source/a b.rs", EncodeSet::path), "source/a%20b.rs");
    // Hex digits count in either case, and the final "%" has no digits after it.
    EXPECT_EQ(percent_decode("a%2Fb%2fc%"), "a/b/c%");
}

}  // namespace
}  // namespace pellumbrax::url
