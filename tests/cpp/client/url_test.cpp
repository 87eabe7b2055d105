// The URL parser: the same parts and refusals as the regular expression it replaced (with the
// refusals it adds: blanks, queries and fragments anywhere, ports outside 1 to 65535), on many
// random texts, and texts far longer than that expression could match without exhausting the
// stack.
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "libvek/client/url.hpp"

namespace {

using libvek::ParseUrl;
using libvek::UrlParts;
using Parts = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

Parts Tuple(const UrlParts& p) { return {p.scheme, p.host, p.port, p.path, p.user, p.password}; }

// The former parser, kept as the oracle: an ECMAScript expression whose groups are the scheme,
// user, password, host, port and path.
std::optional<Parts> ParseWithExpression(const std::string& url) {
    static const std::regex pattern(R"(^(?:([a-z]+)://)?(?:([^:@]+?):([^:@]+?)@)?([^:/?#]+)(?::(\d+))?(/[^:?#]*[^:/?#])?/?)",
                                    std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_match(url, m, pattern)) return std::nullopt;
    const std::string scheme = m[1].matched ? m[1].str() : "https";
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string port = m[5].matched ? m[5].str() : (scheme == "https" ? "443" : "80");
    return Parts{scheme, m[4].str(), port, m[6].matched ? m[6].str() : "", m[2].matched ? m[2].str() : "",
                 m[3].matched ? m[3].str() : ""};
}

// The expression's parts with what the parser adds: a blank, a query or a fragment anywhere is
// refused, and so is a port outside 1 to 65535; a port is kept as its number.
std::optional<Parts> Expected(const std::string& url) {
    if (url.find_first_of(" ?#") != std::string::npos) return std::nullopt;
    std::optional<Parts> parts = ParseWithExpression(url);
    if (!parts) return std::nullopt;
    std::string& port = std::get<2>(*parts);
    const std::size_t digits = port.find_first_not_of('0');
    if (digits == std::string::npos || port.size() - digits > 5) return std::nullopt;
    const int value = std::stoi(port.substr(digits));
    if (value > 65535) return std::nullopt;
    port = std::to_string(value);
    return parts;
}

std::optional<Parts> Parse(const std::string& url) {
    try {
        return Tuple(ParseUrl(url));
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid URL: ", 0), 0u) << url;
        return std::nullopt;
    }
}

TEST(ParseUrl, AgreesWithTheFormerExpression) {
    // Few letters, so that random texts often form schemes, hosts, ports and paths. User
    // information comes from the prefixes only: the expression took a user without a password,
    // and an "@" after the first, into the host.
    constexpr std::string_view kAlphabet = "htps:/?#1x0.H ";
    const std::string prefixes[] = {"", "https://", "http://", "ftp://", "https://u:p@", "h:1@", "https://a/"};
    std::mt19937 rng(20240924);
    std::uniform_int_distribution<std::size_t> length(0, 14);
    std::uniform_int_distribution<std::size_t> letter(0, kAlphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> prefix(0, std::size(prefixes) - 1);
    int accepted = 0;
    for (int i = 0; i < 100000; ++i) {
        std::string url = prefixes[prefix(rng)];
        for (std::size_t k = length(rng); k > 0; --k) url += kAlphabet[letter(rng)];
        const std::optional<Parts> expected = Expected(url);
        ASSERT_EQ(Parse(url), expected) << '"' << url << '"';
        accepted += expected.has_value();
    }
    EXPECT_GT(accepted, 5000);
}

TEST(ParseUrl, KnownForms) {
    EXPECT_EQ(Parse("u@h:12/a//b/"), (Parts{"https", "h", "12", "/a//b", "u", ""}));
    EXPECT_EQ(Parse("http://h/"), (Parts{"http", "h", "80", "", "", ""}));
    EXPECT_EQ(Parse("http://a:b%2F%25c@h:007"), (Parts{"http", "h", "7", "", "a", "b/%c"}));
    for (const char* refused : {"https://h//", "https://h/a//", "https://h:", "https://h:x", "https://:1", "https://h/a:b", "Https://h",
                                "https://a?b@h", "https://h:0", "https://h:65536", "https://a b", "https://h\r\n", "https://h/\x01",
                                "https://u@v@h", "https://h\\", "https://a%3a:b@h", "https://u:%2@h"}) {
        EXPECT_EQ(Parse(refused), std::nullopt) << refused;
    }
}

// A proxy is spoken to in plain HTTP: without a scheme it is http, on port 80 unless given.
TEST(ParseProxyUrl, HttpWithoutAScheme) {
    EXPECT_EQ(Tuple(libvek::ParseProxyUrl("user:pw@127.0.0.1")), (Parts{"http", "127.0.0.1", "80", "", "user", "pw"}));
    EXPECT_EQ(Tuple(libvek::ParseProxyUrl("proxy")), (Parts{"http", "proxy", "80", "", "", ""}));
    EXPECT_EQ(Tuple(libvek::ParseProxyUrl("proxy:3128/")), (Parts{"http", "proxy", "3128", "", "", ""}));
    EXPECT_EQ(Tuple(libvek::ParseProxyUrl("http://u@proxy")), (Parts{"http", "proxy", "80", "", "u", ""}));
    EXPECT_EQ(Tuple(libvek::ParseProxyUrl("https://proxy")), (Parts{"https", "proxy", "443", "", "", ""}));
    EXPECT_THROW(libvek::ParseProxyUrl("socks5://proxy"), std::invalid_argument);
    EXPECT_THROW(libvek::ParseProxyUrl("proxy:0"), std::invalid_argument);
}

TEST(ParseUrl, VeryLongTexts) {
    const std::string many(300000, 'p');
    EXPECT_EQ(Parse("https://127.0.0.1:1/" + many), (Parts{"https", "127.0.0.1", "1", "/" + many, "", ""}));
    EXPECT_EQ(Parse("https://" + many), (Parts{"https", many, "443", "", "", ""}));
    EXPECT_EQ(Parse("http://" + many + ":" + many + "@h:8080"), (Parts{"http", "h", "8080", "", many, many}));
    EXPECT_EQ(Parse("https://h/" + many + "?"), std::nullopt);
    EXPECT_EQ(Parse("https://h:" + std::string(300000, '7')), std::nullopt);
    EXPECT_EQ(Parse("https://h:" + std::string(300000, '0') + "8"), (Parts{"https", "h", "8", "", "", ""}));
}

// A path that a service hands back stays below the base path it is joined to.
TEST(IsPathBelowBase, RefusesWhatLeavesTheBasePath) {
    for (const char* kept : {"/", "/v1/jobs/7", "/v1/jobs/7?view=full&x=%2F/../", "/v1/jobs/7.json", "/v1/jobs/..7/...",
                             "/v1/jobs/%41b~_-", "/v1/jobs/.a", "/v1/jobs/%2e%2e%2e", "/v1/jobs/%2", "/a/"}) {
        EXPECT_TRUE(libvek::IsPathBelowBase(kept)) << kept;
    }
    for (const char* refused : {"", "v1/jobs", "//h/x", "/a b", "/a\tb", "/a\r\n", "/a#f", "/a\\b", "/.", "/..", "/a/./b", "/a/../b",
                                "/a/..", "/a/%2e", "/a/%2E%2e/b", "/a/.%2E", "/a/%2E.?x", "/a%2Fb", "/a%2fb", "/a%5Cb", "/a%5c",
                                "/a/b/.."}) {
        EXPECT_FALSE(libvek::IsPathBelowBase(refused)) << refused;
    }
}

}  // namespace
