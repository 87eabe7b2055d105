// URLs of services and proxies: how they are split and checked, and how their passwords are
// hidden in every text that shows them.
#pragma once

#include <string>
#include <string_view>

namespace libvek {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // digits
    std::string path;  // "" or "/..." without a trailing "/"
    std::string user;
    std::string password;
};

// Splits "[scheme://][user[:password]@]host[:port][/path][/]". A URL without a scheme is https,
// never plain http; the port defaults to 443 for https and 80 for http, and is kept as its decimal
// text. User and password are percent-decoded ("p%40ss" is "p@ss"); a user may come without a
// password. Throws std::invalid_argument "Invalid URL: {}" (with the password masked) when the
// text is not of that form: the scheme is neither "http" nor "https"; the text holds a control
// character or a blank anywhere, a query or a fragment; the host holds a character that a host
// name or an IPv4 address cannot hold (an "@" among them); the port is outside 1 to 65535; an
// escape is incomplete. Linear in the length of the text, with a bounded stack, however long the
// text.
UrlParts ParseUrl(const std::string& url);

// The same for a proxy, which is spoken to in plain HTTP: without a scheme it is http, and its
// port defaults to 80 (the port of http; never 443, the port of TLS).
UrlParts ParseProxyUrl(const std::string& proxy);

// The URL with the password of its user information replaced by "***"; unchanged when it
// carries no password.
std::string MaskUrlPassword(std::string_view url);

// The text as one segment of a URL path: every byte but the unreserved characters (letters,
// digits, "-", ".", "_", "~") becomes "%XX", so "/", "?", "#" and ".." stay inside the segment.
// "." and ".." themselves are written "%2E" and "%2E%2E".
std::string PercentEncodePathSegment(std::string_view text);

// The origin of a URL as the HTTP client connects to it: "scheme://host:port".
std::string OriginOf(const UrlParts& parts);

// Whether a path that the service gives (the target of a redirect, resolved) may be requested at
// the service's own origin: it starts with "/" (not "//", which would name another host) and holds
// no control character or blank, so it can neither lead elsewhere nor break the request line.
bool IsRequestPath(std::string_view path) noexcept;

// Whether a path that a service hands back to be joined to the base path of the URL (the location
// of a job) stays below that base path: a request path (IsRequestPath), with a query or without,
// but without a fragment, without a segment "." or ".." (escaped ones too, "%2e%2E"), and without
// a backslash or an escaped slash or backslash ("%2F", "%5C"), which a server may take for a
// separator.
bool IsPathBelowBase(std::string_view path) noexcept;

}  // namespace libvek
