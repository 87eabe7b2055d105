// Parsing and masking of service and proxy URLs.
#include "libvek/client/url.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "libvek/runtime/ascii.hpp"

namespace libvek {

namespace {

[[noreturn]] void ThrowInvalidUrl(const std::string& url) {
    throw std::invalid_argument("Invalid URL: " + MaskUrlPassword(url));
}

bool IsLowercaseLetter(char c) noexcept { return c >= 'a' && c <= 'z'; }

// What a host name or an IPv4 address can hold (the underscore of some internal names too).
bool IsHostCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text with its "%XX" escapes decoded, or nothing when an escape is incomplete.
std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Whether the text holds the escape (as "%2F" or "%2f").
bool HoldsEscape(std::string_view text, std::string_view escape) noexcept {
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
        if (detail::EqualsIgnoringAsciiCase(text.substr(i, 3), escape)) return true;
    }
    return false;
}

// Whether a path segment is "." or "..", each dot written as such or as "%2E".
bool IsDotSegment(std::string_view segment) noexcept {
    std::size_t dots = 0;
    for (; !segment.empty(); ++dots) {
        if (segment.front() == '.') {
            segment.remove_prefix(1);
        } else if (detail::EqualsIgnoringAsciiCase(segment.substr(0, 3), "%2E")) {
            segment.remove_prefix(3);
        } else {
            return false;
        }
    }
    return dots == 1 || dots == 2;
}

// The port as its decimal text, or nothing when it is not digits or lies outside 1 to 65535.
std::optional<std::string> ReadPort(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return std::to_string(value);
}

// Reads "[user[:password]@]host[:port][/path][/]" into `parts`; false when the text is not of
// that form. The user information ends at the one "@" (user and password are percent-decoded;
// the user is not empty and holds no ":" once decoded); the host holds only the characters of a
// host name or an IPv4 address; the path holds no ":" (a query or a fragment was refused before)
// and at most one final "/" is dropped, so "/a//" is refused.
bool SplitAuthorityAndPath(std::string_view url, UrlParts& parts) {
    const std::size_t authority_end = std::min(url.find('/'), url.size());
    std::string_view authority = url.substr(0, authority_end);
    std::string_view path = url.substr(authority_end);
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view user_information = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.find('@') != std::string_view::npos) return false;
        const std::size_t colon = user_information.find(':');
        std::optional<std::string> user = PercentDecode(user_information.substr(0, colon));
        std::optional<std::string> password =
            colon == std::string_view::npos ? std::string() : PercentDecode(user_information.substr(colon + 1));
        if (!user || !password || user->empty() || user->find(':') != std::string::npos) return false;
        parts.user = std::move(*user);
        parts.password = std::move(*password);
    }
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
    parts.host = host;
    if (colon != std::string_view::npos) {
        std::optional<std::string> port = ReadPort(authority.substr(colon + 1));
        if (!port) return false;
        parts.port = std::move(*port);
    }
    if (path.empty()) return true;
    if (path.find(':') != std::string_view::npos) return false;
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with('/')) return false;
    parts.path = path;
    return true;
}

// ParseUrl, with `default_scheme` for a URL without one.
UrlParts ParseUrlOr(const std::string& url, const char* default_scheme) {
    // A lowercase scheme and "://" open the URL, or the URL has no scheme. Control characters and
    // blanks are refused anywhere, as are a query and a fragment.
    if (std::any_of(url.begin(), url.end(), detail::IsAsciiControlOrSpace) ||
        url.find_first_of("?#") != std::string::npos) {
        ThrowInvalidUrl(url);
    }
    std::size_t letters = 0;
    while (letters < url.size() && IsLowercaseLetter(url[letters])) ++letters;
    const bool has_scheme = letters > 0 && std::string_view(url).substr(letters).starts_with("://");
    UrlParts parts;
    parts.scheme = has_scheme ? url.substr(0, letters) : default_scheme;
    if (parts.scheme != "http" && parts.scheme != "https") ThrowInvalidUrl(url);
    if (!SplitAuthorityAndPath(std::string_view(url).substr(has_scheme ? letters + 3 : 0), parts)) ThrowInvalidUrl(url);
    if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "80";
    return parts;
}

}  // namespace

UrlParts ParseUrl(const std::string& url) { return ParseUrlOr(url, "https"); }

UrlParts ParseProxyUrl(const std::string& proxy) { return ParseUrlOr(proxy, "http"); }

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
    return std::none_of(path.begin(), path.end(), detail::IsAsciiControlOrSpace);
}

bool IsPathBelowBase(std::string_view path) noexcept {
    if (!IsRequestPath(path) || path.find_first_of("#\\") != std::string_view::npos) return false;
    path = path.substr(0, std::min(path.find('?'), path.size()));
    if (HoldsEscape(path, "%2F") || HoldsEscape(path, "%5C")) return false;
    for (std::size_t begin = 1; begin <= path.size();) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        if (IsDotSegment(path.substr(begin, end - begin))) return false;
        begin = end + 1;
    }
    return true;
}

}  // namespace libvek
