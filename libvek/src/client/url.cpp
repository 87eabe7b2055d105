// Parsing and masking of service and proxy URLs.
#include "libvek/client/url.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace libvek::detail {

namespace {
const std::regex& UrlPattern() {
    // Groups: 1 scheme, 2 user, 3 password, 4 host, 5 port, 6 path.
    static const std::regex pattern(R"(^(?:([a-z]+)://)?(?:([^:@]+?):([^:@]+?)@)?([^:/?#]+)(?::(\d+))?(/[^:?#]*[^:/?#])?/?)",
                                    std::regex::ECMAScript);
    return pattern;
}

[[noreturn]] void ThrowInvalidUrl(const std::string& url) {
    throw std::invalid_argument("Invalid URL: " + MaskUrlPassword(url));
}
}  // namespace

UrlParts ParseUrl(const std::string& url) {
    std::smatch match;
    if (!std::regex_match(url, match, UrlPattern())) ThrowInvalidUrl(url);
    UrlParts parts;
    parts.scheme = match[1].matched ? match[1].str() : "https";
    if (parts.scheme != "http" && parts.scheme != "https") ThrowInvalidUrl(url);
    parts.host = match[4].str();
    if (match[2].matched) {
        parts.user = match[2].str();
        parts.password = match[3].str();
    }
    parts.port = match[5].matched ? match[5].str() : (parts.scheme == "https" ? "443" : "80");
    if (match[6].matched) parts.path = match[6].str();
    return parts;
}

std::string MaskUrlPassword(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t separator = url.find_first_of(":@", start);
    if (separator == std::string_view::npos || url[separator] == '@') return std::string(url);
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at <= separator + 1) return std::string(url);
    std::string masked(url.substr(0, separator + 1));
    masked += "***";
    masked += url.substr(at);
    return masked;
}

std::string PercentEncodePathSegment(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    const bool dots_only = !text.empty() && text.size() <= 2 && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '_' || c == '~' || (c == '.' && !dots_only);
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string OriginOf(const UrlParts& parts) { return parts.scheme + "://" + parts.host + ":" + parts.port; }

bool IsRequestPath(std::string_view path) noexcept {
    if (!path.starts_with('/') || path.starts_with("//")) return false;
    return std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
}

}  // namespace libvek::detail
