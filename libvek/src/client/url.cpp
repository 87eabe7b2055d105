// Parsing and masking of service and proxy URLs.
#include "libvek/client/url.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace libvek {

namespace {

[[noreturn]] void ThrowInvalidUrl(const std::string& url) {
    throw std::invalid_argument("Invalid URL: " + MaskUrlPassword(url));
}

bool IsLowercaseLetter(char c) noexcept { return c >= 'a' && c <= 'z'; }

// Reads "host[:port][/path][/]" from `pos` to the end into `parts`; false when the text is not of
// that form. The host is not empty and holds none of ":/?#"; the port is digits; the path holds
// none of ":?#" and ends with neither "/" nor ":?#", so "/a//" is refused and at most one final
// "/" is dropped. Each part ends at the first character it cannot hold.
bool SplitHostAndPath(std::string_view url, std::size_t pos, UrlParts& parts) {
    const std::size_t host_end = std::min(url.find_first_of(":/?#", pos), url.size());
    if (host_end == pos) return false;
    parts.host = url.substr(pos, host_end - pos);
    pos = host_end;
    if (pos < url.size() && url[pos] == ':') {
        const std::size_t digits_end = std::min(url.find_first_not_of("0123456789", pos + 1), url.size());
        if (digits_end == pos + 1) return false;
        parts.port = url.substr(pos + 1, digits_end - pos - 1);
        pos = digits_end;
    }
    std::string_view rest = url.substr(pos);
    if (rest.empty()) return true;
    if (rest.front() != '/' || rest.find_first_of(":?#") != std::string_view::npos) return false;
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.ends_with('/')) return false;
    parts.path = rest;
    return true;
}

// The parts of "[user:password@]host[:port][/path][/]" from `pos` on, or nothing. The user and
// the password are not empty and hold neither ":" nor "@". When the text after such user
// information is no host and path, the whole text is read once more as host and path (the
// password may have held "/", which a path takes).
std::optional<UrlParts> SplitAuthorityAndPath(std::string_view url, std::size_t pos) {
    if (const std::size_t colon = url.find(':', pos); colon != std::string_view::npos && colon > pos) {
        const std::size_t at = url.find('@', colon + 1);
        const std::string_view user = url.substr(pos, colon - pos);
        if (at != std::string_view::npos && at > colon + 1 && user.find('@') == std::string_view::npos &&
            url.substr(colon + 1, at - colon - 1).find(':') == std::string_view::npos) {
            UrlParts parts;
            parts.user = user;
            parts.password = url.substr(colon + 1, at - colon - 1);
            if (SplitHostAndPath(url, at + 1, parts)) return parts;
        }
    }
    UrlParts parts;
    if (SplitHostAndPath(url, pos, parts)) return parts;
    return std::nullopt;
}

}  // namespace

UrlParts ParseUrl(const std::string& url) {
    // A lowercase scheme and "://" open the URL, or the URL has no scheme. When the rest after a
    // scheme is no authority and path, the whole text is read once more without a scheme (its
    // letters then open the user information: "https://a?b@h" is host "h", user "https").
    std::size_t letters = 0;
    while (letters < url.size() && IsLowercaseLetter(url[letters])) ++letters;
    const bool has_scheme = letters > 0 && std::string_view(url).substr(letters).starts_with("://");
    std::optional<UrlParts> parts = has_scheme ? SplitAuthorityAndPath(url, letters + 3) : std::nullopt;
    if (parts) {
        parts->scheme = url.substr(0, letters);
    } else {
        parts = SplitAuthorityAndPath(url, 0);
        if (!parts) ThrowInvalidUrl(url);
        parts->scheme = "https";
    }
    if (parts->scheme != "http" && parts->scheme != "https") ThrowInvalidUrl(url);
    if (parts->port.empty()) parts->port = parts->scheme == "https" ? "443" : "80";
    return std::move(*parts);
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

}  // namespace libvek
