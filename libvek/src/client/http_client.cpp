// The HTTP client wrapper: connection policy, the exchange of a request and its answer as
// HTTP/1.1 frames them, same-origin redirects and the retry loop.
#include "libvek/client/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/gzip.hpp"
#include "libvek/client/url.hpp"
#include "libvek/runtime/ascii.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"

namespace libvek {

namespace {

constexpr int kMaxRetries = 3;
// As many as a browser would follow; beyond it the request fails with "Redirect count exceeded".
constexpr int kMaxRedirects = 20;
// The body is sent in pieces of this size, so a cancellation is seen between them.
constexpr std::size_t kSendPiece = std::size_t{1} << 20;
constexpr const char* kUserAgent = "KestraneOrvane/" ORVANE_VERSION;
constexpr const char* kRedirectRefusedMessage = "refused to follow a redirect to another origin: {}";
constexpr const char* kRedirectInvalidMessage = "refused to follow a redirect to an invalid location: {}";
constexpr const char* kControlCharacterInToken = "the token holds a control character (CR, LF, NUL or another), which cannot be sent";
constexpr const char* kControlCharacterInHeader =
    "the value of the header {} holds a control character (CR, LF, NUL or another), which cannot be sent";
constexpr const char* kInvalidHeaderName =
    "a header name is not a field name (letters, digits and !#$%&'*+-.^_`|~), which cannot be sent";
constexpr const char* kClientOwnHeader =
    "the header {} frames or routes the request, which the client does itself: it cannot be given";
constexpr const char* kInvalidRequestPath =
    "the request path does not begin with \"/\" or holds a control character, a blank or \"#\", which cannot be sent";
constexpr const char* kTwoAuthorizations =
    "the URL's user information and the token cannot both be sent: each would be an Authorization header; give one of them";
constexpr const char* kHttpsProxyRefused =
    "Unsupported proxy: a proxy is spoken to in plain HTTP (the tunnel through it to an https service is encrypted "
    "end to end), so a proxy URL with https:// is refused: {}";
constexpr const char* kAnswerHeadTooLong = "the status line and headers of the answer exceed {} bytes";
constexpr const char* kMalformedStatusLine =
    "the answer does not begin with a status line of HTTP/1.x and a status from 100 to 599";
constexpr const char* kUnaskedProtocolSwitch =
    "the answer switches to another protocol (101 Switching Protocols), which the request did not ask for";
constexpr const char* kMalformedHeaderLine = "a header line of the answer is not a field name, a colon and a value";
constexpr const char* kControlCharacterInAnswer = "a header line of the answer holds a NUL or another control character";
constexpr const char* kMalformedContentLength = "the Content-Length of the answer is not a length in bytes: {}";
constexpr const char* kConflictingContentLengths = "the answer gives two different lengths, {} and {} bytes";
constexpr const char* kUnsupportedTransferCoding = "the answer is sent in a transfer coding other than chunked alone: {}";
constexpr const char* kMalformedChunk =
    "a chunk of the answer does not begin with its size in hexadecimal or does not end where its size says";
constexpr const char* kTooManyContentCodings = "more than {} content codings";
constexpr const char* kChunkLineTooLong = "a chunk size line or the trailer fields of the answer exceed {} bytes";
// The fields that frame a request or name its host: the client writes them, never a caller.
constexpr std::array<std::string_view, 4> kClientOwnFields = {"Connection", "Content-Length", "Host", "Transfer-Encoding"};
// The most that is read of the head of an answer (its status line and header lines, interim 1xx
// answers included) and of the proxy's answer to CONNECT; an HTTP server's own limit is of this order.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;
// The most that a gzip answer may decompress to (each of its gzip codings): a small answer can
// unpack to any size.
constexpr std::size_t kMaxDecompressedAnswer = std::size_t{512} << 20;
// The most content codings an answer may list, each undone in turn.
constexpr std::size_t kMaxContentCodings = 5;

bool HoldsControlCharacter(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), detail::IsAsciiControl);
}

// What a line of an answer's head may not hold: a control character other than the tab.
bool HoldsControlCharacterButTab(std::string_view line) noexcept {
    return std::any_of(line.begin(), line.end(), [](char c) { return c != '\t' && detail::IsAsciiControl(c); });
}

void SetSocketOptions(int sock) {
    if (sock < 0) return;
    const int on = 1;
    const int interval = 60;
    ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof(interval));
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    if (detail::PollingCancellation* cancellation = detail::CurrentCancellation()) cancellation->AttachSocket(sock);
}

// The library's failures in the terms of our table.
HttpError FromLibraryError(httplib::Error error, long verify_result) {
    switch (error) {
        case httplib::Error::Success: return HttpError::Success;
        case httplib::Error::Unknown: return HttpError::Unknown;
        case httplib::Error::Connection: return HttpError::Connection;
        case httplib::Error::BindIPAddress: return HttpError::BindIPAddress;
        case httplib::Error::Read: return HttpError::Read;
        case httplib::Error::Write: return HttpError::Write;
        case httplib::Error::ExceedRedirectCount: return HttpError::ExceedRedirectCount;
        case httplib::Error::Canceled: return HttpError::Canceled;
        case httplib::Error::SSLConnection: return HttpError::SSLConnection;
        case httplib::Error::SSLLoadingCerts: return HttpError::SSLLoadingCerts;
        // The library reports a certificate that verifies for another host name with a chain
        // that verified.
        case httplib::Error::SSLServerVerification:
            return verify_result == X509_V_OK ? HttpError::SSLServerHostnameVerification : HttpError::SSLServerVerification;
        case httplib::Error::UnsupportedMultipartBoundaryChars: return HttpError::UnsupportedMultipartBoundaryChars;
        case httplib::Error::Compression: return HttpError::Compression;
        case httplib::Error::ConnectionTimeout: return HttpError::ConnectionTimeout;
    }
    return HttpError::Unknown;
}

std::string Base64(std::string_view text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string Lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The path with its "." and ".." segments removed, as a reference is resolved (RFC 3986, 5.2.4):
// ".." takes away the segment before it, and none goes above the root.
std::string RemoveDotSegments(std::string_view input) {
    std::string output;
    const auto drop_last_segment = [&output] {
        const std::size_t slash = output.rfind('/');
        output.resize(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            drop_last_segment();
        } else if (input == "/..") {
            input = "/";
            drop_last_segment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t end = std::min(input.find('/', 1), input.size());
            output.append(input.substr(0, end));
            input.remove_prefix(end);
        }
    }
    return output;
}

// Whether the reference begins with a scheme and its colon ("mailto:", "https:").
bool HasScheme(std::string_view reference) noexcept {
    if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference.front()))) return false;
    const std::size_t colon = reference.find_first_of(":/?");
    if (colon == std::string_view::npos || reference[colon] != ':') return false;
    return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The request path (with query) that a Location header leads to within `origin`
// (scheme://host:port), resolved against `current`, the path (with query) of the request
// answered, as a URI reference is resolved against its base: the fragment dropped, a relative
// path merged with the current one, dot segments removed. Nothing when it leads elsewhere: to
// another scheme, host or port, through user information, or to a scheme without a host.
std::optional<std::string> SameOriginTarget(std::string location, const std::string& origin, const std::string& current) {
    if (const std::size_t hash = location.find('#'); hash != std::string::npos) location.resize(hash);
    const std::string scheme = origin.substr(0, origin.find("://"));
    if (location.starts_with("//")) location = scheme + ":" + location;
    std::string_view reference = location;
    if (HasScheme(reference)) {
        const std::size_t colon = reference.find(':');
        if (reference.substr(colon + 1, 2) != "//") return std::nullopt;
        const std::string target_scheme = Lowercase(reference.substr(0, colon));
        const std::size_t authority_begin = colon + 3;
        const std::size_t authority_end = std::min(reference.find_first_of("/?", authority_begin), reference.size());
        std::string host_port = Lowercase(reference.substr(authority_begin, authority_end - authority_begin));
        if (host_port.find('@') != std::string::npos) return std::nullopt;
        // An empty port is the scheme's own.
        if (host_port.ends_with(':')) host_port.pop_back();
        if (host_port.find(':') == std::string::npos) {
            if (target_scheme == "https") host_port += ":443";
            else if (target_scheme == "http") host_port += ":80";
        }
        if (target_scheme + "://" + host_port != Lowercase(origin)) return std::nullopt;
        reference.remove_prefix(authority_end);
        if (reference.empty() || reference.front() == '?') return "/" + std::string(reference);
    }
    const std::size_t query = std::min(reference.find('?'), reference.size());
    const std::string_view path = reference.substr(0, query);
    const std::string_view current_path = std::string_view(current).substr(0, std::min(current.find('?'), current.size()));
    // An empty path keeps the current one, and its query unless the reference has one.
    if (path.empty()) return std::string(query < reference.size() ? current_path : std::string_view(current)) + std::string(reference);
    // A relative path replaces the last segment of the current path.
    const std::string merged =
        path.front() == '/' ? std::string(path) : std::string(current_path.substr(0, current_path.rfind('/') + 1)) + std::string(path);
    return RemoveDotSegments(merged) + std::string(reference.substr(query));
}

// The socket of one request is known to the polling cancellation for the time of the request.
struct SocketAttachment {
    ~SocketAttachment() {
        if (detail::PollingCancellation* cancellation = detail::CurrentCancellation()) cancellation->DetachSocket();
    }
};

// "403 Forbidden", or the code alone when it has no reason phrase.
std::string StatusText(int status) {
    const std::string_view reason = HttpReasonPhrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The status of a status line without its line end ("HTTP/1.1 200 OK", "HTTP/1.1 204"), or
// nothing: HTTP/1.x, a space, a status from 100 to 599, then a space and a reason or nothing,
// without control characters but the tab.
std::optional<int> StatusOfLine(std::string_view line) {
    constexpr std::size_t kStatus = 9;  // where the status begins
    if (line.size() < kStatus + 3 || !line.starts_with("HTTP/1.") || !detail::IsAsciiDigit(line[7]) || line[8] != ' ') {
        return std::nullopt;
    }
    if (line[kStatus] < '1' || line[kStatus] > '5' || !detail::IsAsciiDigit(line[kStatus + 1]) ||
        !detail::IsAsciiDigit(line[kStatus + 2])) {
        return std::nullopt;
    }
    if (line.size() > kStatus + 3 && line[kStatus + 3] != ' ') return std::nullopt;
    if (HoldsControlCharacterButTab(line)) return std::nullopt;
    return (line[kStatus] - '0') * 100 + (line[kStatus + 1] - '0') * 10 + (line[kStatus + 2] - '0');
}

// The address of one end of a socket, as the library's streams give it.
void SocketAddress(int sock, bool remote, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int status = remote ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                              : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    if (status != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// Whether the socket turns `events` ready within the time-out.
bool WaitForSocket(int sock, short events, time_t seconds, time_t microseconds) {
    pollfd entry{sock, events, 0};
    const long long ms = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// The stream of a TLS connection, as the library's own (which it does not expose): reads and
// writes through OpenSSL within the time-outs, going on while OpenSSL wants more of the socket.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(int sock, SSL* ssl, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec)
        : sock_(sock), ssl_(ssl), read_sec_(read_sec), read_usec_(read_usec), write_sec_(write_sec), write_usec_(write_usec) {
        SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    }

    bool is_readable() const override { return WaitForSocket(sock_, POLLIN, read_sec_, read_usec_); }
    bool is_writable() const override {
        if (!WaitForSocket(sock_, POLLOUT, write_sec_, write_usec_)) return false;
        // A peer that has closed the connection is not written to.
        char byte;
        return !WaitForSocket(sock_, POLLIN, 0, 0) || httplib::detail::read_socket(sock_, &byte, 1, MSG_PEEK) > 0;
    }

    ssize_t read(char* ptr, std::size_t size) override {
        const int length = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
        for (;;) {
            if (SSL_pending(ssl_) <= 0 && !is_readable()) return -1;
            const int n = SSL_read(ssl_, ptr, length);
            if (n >= 0) return n;
            // A record without data for us (a session ticket, say) wants the next one.
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return n;
        }
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        const int length = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
        for (;;) {
            if (!is_writable()) return -1;
            const int n = SSL_write(ssl_, ptr, length);
            if (n >= 0) return n;
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { SocketAddress(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { SocketAddress(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    int sock_;
    SSL* ssl_;
    time_t read_sec_, read_usec_, write_sec_, write_usec_;
};

// A failure of one exchange: its kind and the words said after the kind's text.
struct ExchangeFailure {
    HttpError error = HttpError::Read;
    std::string detail;
};

// The status line and header fields of an answer, names and values as they came (values
// without the blanks around them).
struct AnswerHead {
    int status = 0;
    using Fields = std::vector<std::pair<std::string, std::string>>;
    Fields fields;

    // The first value of the field, or nothing.
    std::optional<std::string> Value(std::string_view name) const {
        for (const auto& [key, value] : fields)
            if (detail::EqualsIgnoringAsciiCase(key, name)) return value;
        return std::nullopt;
    }

    // The values of every field of the name joined into one list ("a, b"), as a field that may
    // repeat is read; nothing when none came.
    std::optional<std::string> List(std::string_view name) const {
        std::optional<std::string> list;
        for (const auto& [key, value] : fields) {
            if (!detail::EqualsIgnoringAsciiCase(key, name)) continue;
            if (list) {
                *list += ", ";
                *list += value;
            } else {
                list = value;
            }
        }
        return list;
    }
};

// An answer that HTTP/1.1 does not allow.
ExchangeFailure Malformed(std::string detail) { return {HttpError::HTTPParsing, std::move(detail)}; }

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The characters of a field name (a token).
bool IsTokenCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || detail::IsAsciiDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The elements of a comma-separated field value, without blanks; empty elements are dropped.
std::vector<std::string_view> ListElements(std::string_view value) {
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        const std::size_t comma = std::min(value.find(','), value.size());
        if (const std::string_view element = TrimBlanks(value.substr(0, comma)); !element.empty()) elements.push_back(element);
        value.remove_prefix(std::min(comma + 1, value.size()));
    }
    return elements;
}

// Reads one answer from a connection as HTTP/1.1 frames it: interim 1xx answers are read and
// skipped (101, a switch of protocols that no request asks for, is refused), the status line and header lines are bounded to kMaxAnswerHead bytes (interim heads
// included), and the body ends where its Content-Length says, with its last chunk (whose
// trailer fields are read and dropped) or with the connection. What is malformed (a status
// outside 100 to 599, a control character in a header, a length that is not one number, a
// transfer coding other than chunked, a chunk without its size) fails with ExchangeFailure
// rather than being read some way; so does a connection that ends early (HttpError::Read).
// The head is read in the same pieces as the body: the peer sends nothing after an answer that
// belongs to another exchange (and the tunnel's proxy nothing after its answer to CONNECT).
class AnswerReader {
public:
    explicit AnswerReader(httplib::Stream& stream) : stream_(stream), buffer_(std::make_unique<char[]>(kPiece)) {}

    // Whether any byte came from the peer.
    bool received() const noexcept { return received_; }

    // The head of the final answer.
    AnswerHead ReadHead() {
        std::size_t budget = kMaxAnswerHead;
        const ExchangeFailure too_long{HttpError::InvalidHeaders, fmt::format(kAnswerHeadTooLong, kMaxAnswerHead)};
        for (;;) {
            AnswerHead head;
            const std::optional<int> status = StatusOfLine(ReadLine(budget, too_long));
            if (!status) throw Malformed(kMalformedStatusLine);
            head.status = *status;
            // No request asks for an upgrade: after a 101 the connection speaks another protocol,
            // whose peer may wait for the client to speak first.
            if (head.status == 101) throw Malformed(kUnaskedProtocolSwitch);
            ReadFields(budget, too_long, head.fields);
            if (head.status >= 200) return head;
        }
    }

    // The body of the answer of `head` (to a request other than HEAD and CONNECT), appended to `body`.
    void ReadBody(const AnswerHead& head, std::string& body) {
        if (head.status == 204 || head.status == 304) return;
        std::optional<std::uint64_t> length;
        for (const auto& [name, value] : head.fields) {
            if (detail::EqualsIgnoringAsciiCase(name, "Content-Length")) {
                const std::vector<std::string_view> elements = ListElements(value);
                const auto malformed = [&value] { return Malformed(fmt::format(kMalformedContentLength, ShownValue(value))); };
                if (elements.empty()) throw malformed();
                for (const std::string_view element : elements) {
                    const std::optional<std::uint64_t> number = ReadLength(element);
                    if (!number) throw malformed();
                    if (length && *length != *number) throw Malformed(fmt::format(kConflictingContentLengths, *length, *number));
                    length = number;
                }
            }
        }
        // A transfer coding overrides the length; none but chunked was asked for.
        if (const std::optional<std::string> codings = head.List("Transfer-Encoding")) {
            const std::vector<std::string_view> elements = ListElements(*codings);
            if (elements.size() != 1 || !detail::EqualsIgnoringAsciiCase(elements.front(), "chunked")) {
                throw Malformed(fmt::format(kUnsupportedTransferCoding, ShownValue(*codings)));
            }
            ReadChunks(body);
        } else if (length) {
            try {
                body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body.max_size())));
            } catch (const std::exception&) {
                // Not held at once; the body grows as it comes.
            }
            ReadExactly(*length, body);
        } else {
            ReadToEnd(body);
        }
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;

    // The value as a message shows it.
    static std::string ShownValue(std::string_view value) { return detail::ValidUtf8(value); }

    // A length of decimal digits that a 64-bit count holds, or nothing.
    static std::optional<std::uint64_t> ReadLength(std::string_view text) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || !detail::IsAsciiDigit(text.front())) return std::nullopt;
        return value;
    }

    // Brings the next bytes into the buffer once it is used up; false at the end of the
    // connection (last_read_ 0) or on a failure (last_read_ below 0).
    bool Fill() {
        if (position_ < end_) return true;
        last_read_ = stream_.read(buffer_.get(), kPiece);
        if (last_read_ <= 0) return false;
        received_ = true;
        position_ = 0;
        end_ = static_cast<std::size_t>(last_read_);
        return true;
    }

    // One line without its CRLF (or LF alone), its bytes counted against `budget`.
    std::string ReadLine(std::size_t& budget, const ExchangeFailure& too_long) {
        std::string line;
        for (bool ended = false; !ended;) {
            if (!Fill()) throw ExchangeFailure{};
            const char* start = buffer_.get() + position_;
            const std::size_t available = end_ - position_;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
            ended = newline != nullptr;
            const std::size_t taken = ended ? static_cast<std::size_t>(newline - start) + 1 : available;
            if (taken > budget) throw too_long;
            budget -= taken;
            line.append(start, taken);
            position_ += taken;
        }
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // Header (or trailer) lines up to the blank line. A line that begins with a blank continues
    // the value before it (an obsolete folding), joined with one space.
    void ReadFields(std::size_t& budget, const ExchangeFailure& too_long, AnswerHead::Fields& fields) {
        for (;;) {
            const std::string line = ReadLine(budget, too_long);
            if (line.empty()) return;
            if (HoldsControlCharacterButTab(line)) {
                throw ExchangeFailure{HttpError::InvalidHeaders, kControlCharacterInAnswer};
            }
            if (IsBlank(line.front())) {
                if (fields.empty()) throw ExchangeFailure{HttpError::InvalidHeaders, kMalformedHeaderLine};
                std::string& value = fields.back().second;
                value += ' ';
                value += TrimBlanks(line);
                continue;
            }
            const std::size_t colon = line.find(':');
            const std::string_view name = std::string_view(line).substr(0, colon);
            if (colon == std::string::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenCharacter)) {
                throw ExchangeFailure{HttpError::InvalidHeaders, kMalformedHeaderLine};
            }
            fields.emplace_back(name, TrimBlanks(std::string_view(line).substr(colon + 1)));
        }
    }

    // The next `count` bytes, appended to `body`.
    void ReadExactly(std::uint64_t count, std::string& body) {
        while (count > 0) {
            if (!Fill()) throw ExchangeFailure{};
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - position_));
            body.append(buffer_.get() + position_, taken);
            position_ += taken;
            count -= taken;
        }
    }

    void ReadToEnd(std::string& body) {
        while (Fill()) {
            body.append(buffer_.get() + position_, end_ - position_);
            position_ = end_;
        }
        if (last_read_ < 0) throw ExchangeFailure{};
    }

    // Chunks, each its size in hexadecimal (extensions after ";" ignored, but no control character
    // in them but the tab, as in a header line), a line end, its data and a line end; the last of
    // size 0, then trailer fields and a blank line.
    void ReadChunks(std::string& body) {
        const ExchangeFailure too_long = Malformed(fmt::format(kChunkLineTooLong, kMaxAnswerHead));
        for (;;) {
            std::size_t budget = kMaxAnswerHead;
            const std::string line = ReadLine(budget, too_long);
            std::uint64_t size = 0;
            const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            const std::string_view rest = TrimBlanks(std::string_view(line).substr(static_cast<std::size_t>(end - line.data())));
            if (error != std::errc() || line.empty() || !std::isxdigit(static_cast<unsigned char>(line.front())) ||
                (!rest.empty() && rest.front() != ';') || HoldsControlCharacterButTab(rest)) {
                throw Malformed(kMalformedChunk);
            }
            if (size == 0) break;
            ReadExactly(size, body);
            if (!ReadLine(budget, too_long).empty()) throw Malformed(kMalformedChunk);
        }
        std::size_t budget = kMaxAnswerHead;
        AnswerHead::Fields trailer;
        ReadFields(budget, too_long, trailer);
    }

    httplib::Stream& stream_;
    std::unique_ptr<char[]> buffer_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    ssize_t last_read_ = 0;
    bool received_ = false;
};

// Undoes the content codings of an answer to a request that asked for gzip, the last applied
// first: gzip (and x-gzip, its old name) is decompressed within kMaxDecompressedAnswer, identity
// is none. Any other coding, or more than kMaxContentCodings of them, is refused before anything
// is decompressed: the body could not be read as what it is.
std::optional<ExchangeFailure> UndoContentCodings(std::string_view codings, std::string& body) {
    const std::vector<std::string_view> elements = ListElements(codings);
    if (elements.size() > kMaxContentCodings) {
        return ExchangeFailure{HttpError::UnsupportedContentEncoding, fmt::format(kTooManyContentCodings, kMaxContentCodings)};
    }
    const auto is_gzip = [](std::string_view coding) {
        return detail::EqualsIgnoringAsciiCase(coding, "gzip") || detail::EqualsIgnoringAsciiCase(coding, "x-gzip");
    };
    for (auto coding = elements.rbegin(); coding != elements.rend(); ++coding) {
        if (!is_gzip(*coding) && !detail::EqualsIgnoringAsciiCase(*coding, "identity")) {
            return ExchangeFailure{HttpError::UnsupportedContentEncoding, detail::ValidUtf8(*coding)};
        }
    }
    for (auto coding = elements.rbegin(); coding != elements.rend(); ++coding) {
        if (!is_gzip(*coding)) continue;
        std::optional<std::string> plain;
        try {
            plain = GzipDecompress(body, kMaxDecompressedAnswer);
        } catch (const std::length_error& too_large) {
            return ExchangeFailure{HttpError::Compression, too_large.what()};
        }
        if (!plain) return ExchangeFailure{HttpError::Compression, {}};
        body = std::move(*plain);
    }
    return std::nullopt;
}

// Writes all of `data`; false when the connection fails first.
bool WriteAll(httplib::Stream& stream, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = stream.write(data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request target as it always left: blanks and control characters were refused before, and
// "+", "'", ",", ";" and the bytes above 127 are percent-encoded.
std::string EncodeTarget(std::string_view target) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || ch == '+' || ch == '\'' || ch == ',' || ch == ';') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

namespace detail {

// The library opens the connections (the socket, TLS with the verification of the service's
// certificate and host name); the exchange on each is ours: `exchange`, set for each request,
// writes the request and reads the answer in place of the library, which reads answers more
// loosely than HTTP/1.1 allows and drops an answer that comes while the request is being sent.
struct ExchangeHook {
    std::function<bool(httplib::Stream&)> exchange;
};

// The library's plain-HTTP client.
class PlainClient final : public httplib::ClientImpl, public ExchangeHook {
public:
    PlainClient(const std::string& host, int port) : httplib::ClientImpl(host, port) {}

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)>) override {
        return httplib::detail::process_client_socket(socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                                      write_timeout_usec_, exchange);
    }
};

// The library's HTTPS client, with the tunnel through a proxy opened by us: the library's own
// CONNECT exchange deadlocks when the proxy answers with "Connection: close" (it takes a lock it
// already holds) and hands any refusal but 407 to the TLS handshake, which then fails as if the
// service were at fault. The library opens each connection through the one hook it offers for
// that, `create_and_connect_socket`, which calls this class.
class TunnelClient final : public httplib::SSLClient, public ExchangeHook {
public:
    TunnelClient(const std::string& host, int port) : httplib::SSLClient(host, port) {}

    // Connections go through the proxy at host:port, which gets `authorization` (empty: none) as
    // its Proxy-Authorization.
    void SetProxy(std::string host, int port, std::string authorization) {
        proxy_host_name_ = std::move(host);
        proxy_port_number_ = port;
        proxy_authorization_ = std::move(authorization);
    }

    // Whether the last connection failed at the proxy, and the status of its refusal (0 when it
    // gave none: it closed the connection or did not speak HTTP).
    bool proxy_failed() const noexcept { return proxy_failed_; }
    int proxy_status() const noexcept { return proxy_status_; }

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)>) override {
        TlsStream stream(socket.sock, socket.ssl, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
        return exchange(stream);
    }

    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
        proxy_failed_ = false;
        proxy_status_ = 0;
        if (!is_valid()) return false;
        if (proxy_host_name_.empty()) return ClientImpl::create_and_connect_socket(socket, error);
        const socket_t sock = httplib::detail::create_client_socket(
            proxy_host_name_, std::string(), proxy_port_number_, address_family_, tcp_nodelay_, socket_options_,
            connection_timeout_sec_, connection_timeout_usec_, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
            write_timeout_usec_, interface_, error);
        if (sock == INVALID_SOCKET) return false;
        if (!OpenTunnel(sock)) {
            httplib::detail::close_socket(sock);
            proxy_failed_ = true;
            error = httplib::Error::Connection;
            return false;
        }
        socket.sock = sock;
        return true;
    }

    // Sends CONNECT for the service's host and port and reads the answer's head; true when the
    // proxy answered 2xx, after which the connection is the tunnel. The proxy sends nothing after
    // that head until the client speaks, so reading it in pieces loses nothing.
    bool OpenTunnel(socket_t sock) {
        return httplib::detail::process_client_socket(
            sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_, [&](httplib::Stream& stream) {
                std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", host_and_port_, kUserAgent);
                if (!proxy_authorization_.empty()) request += fmt::format("Proxy-Authorization: {}\r\n", proxy_authorization_);
                request += "\r\n";
                if (!WriteAll(stream, request)) return false;
                try {
                    proxy_status_ = AnswerReader(stream).ReadHead().status;
                } catch (const ExchangeFailure&) {
                    return false;
                }
                return proxy_status_ < 300;
            });
    }

    std::string proxy_host_name_;
    int proxy_port_number_ = -1;
    std::string proxy_authorization_;
    bool proxy_failed_ = false;
    int proxy_status_ = 0;
};

}  // namespace detail

struct HttpClient::Attempt {
    bool responded = false;
    HttpError error = HttpError::Success;
    int status = 0;  // of the answer, or of the proxy's refusal of the tunnel
    std::string body;
    std::string location;
    std::string content_encoding;
    std::string detail;  // said after the text of the failure
};

HttpClient::HttpClient(const std::string& url, const std::string& proxy, PlaceHolder)
    : HttpClient(ParseUrl(url), proxy) {}

HttpClient::HttpClient(UrlParts parts, const std::string& proxy)
    : origin_(OriginOf(parts)), base_path_(std::move(parts.path)) {
    // The parser gives ports from 1 to 65535 only.
    const int port = std::stoi(parts.port);
    if (parts.scheme == "https") {
        auto tunnel = std::make_unique<detail::TunnelClient>(parts.host, port);
        tunnel_ = tunnel.get();
        hook_ = tunnel.get();
        client_ = std::move(tunnel);
    } else {
        auto plain = std::make_unique<detail::PlainClient>(parts.host, port);
        hook_ = plain.get();
        client_ = std::move(plain);
    }
    const bool default_port = parts.port == (parts.scheme == "https" ? "443" : "80");
    host_ = default_port ? parts.host : parts.host + ":" + parts.port;
    client_->set_tcp_nodelay(true);
    client_->set_socket_options(SetSocketOptions);
    if (!parts.user.empty()) basic_authorization_ = "Basic " + Base64(parts.user + ":" + parts.password);
    if (!proxy.empty()) {
        // A proxy without a scheme is an HTTP proxy, as everywhere, on port 80 unless given; one
        // that says https is not spoken to in plain text.
        const UrlParts proxy_parts = ParseProxyUrl(proxy);
        if (proxy.starts_with("https://")) throw std::invalid_argument(fmt::format(kHttpsProxyRefused, MaskUrlPassword(proxy)));
        const int proxy_port = std::stoi(proxy_parts.port);
        const std::string authorization =
            proxy_parts.user.empty() ? std::string() : "Basic " + Base64(proxy_parts.user + ":" + proxy_parts.password);
        if (tunnel_ != nullptr) {
            tunnel_->SetProxy(proxy_parts.host, proxy_port, authorization);
        } else {
            // The library connects to the proxy, which is asked for the whole URL.
            client_->set_proxy(proxy_parts.host, proxy_port);
            proxy_authorization_ = authorization;
            target_prefix_ = "http://" + parts.host + ":" + parts.port;
        }
    }
    client_->set_connection_timeout(1, 0);
    client_->set_read_timeout(86400, 0);
    client_->set_write_timeout(3600, 0);
    client_->enable_server_certificate_verification(true);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;

std::optional<std::string> HttpClient::OnErrorResponse(int status, const std::string& reason, std::string&& body) {
    if (status == 429) return std::nullopt;
    if (status == 404) throw std::runtime_error(fmt::format("{}: {}", status, reason));
    throw std::runtime_error(fmt::format("{}: {}, {}", status, reason, detail::ValidUtf8(body)));
}

void HttpClient::OnErrorNoResponseType::operator()(HttpError, const std::string& text) const {
    throw std::runtime_error(fmt::format("{}", text));
}

void HttpClient::SetBearerToken(const std::string& token) {
    // The token is not shown: it is a secret.
    if (HoldsControlCharacter(token)) throw std::invalid_argument(kControlCharacterInToken);
    if (!token.empty()) bearer_authorization_ = "Bearer " + token;
}

std::string HttpClient::GetRequest(const std::string& path, const std::string& token, bool compression) {
    SetBearerToken(token);
    return Send(Request{"GET", path, {}, {}, {}, false, compression}, OnErrorResponse, OnErrorNoResponse);
}

HttpClient::Attempt HttpClient::SendOnce(const Request& request, const std::string& full_path, std::string_view body) {
    // The head of the request; its fields in the order of their names, as they always left.
    httplib::Headers headers(request.headers.begin(), request.headers.end());
    if (!basic_authorization_.empty()) headers.emplace("Authorization", basic_authorization_);
    if (!bearer_authorization_.empty()) headers.emplace("Authorization", bearer_authorization_);
    headers.emplace("Accept-Encoding", request.accept_gzip ? "gzip" : "identity");
    const auto add = [&headers](const char* name, const std::string& value) {
        if (headers.find(name) == headers.end()) headers.emplace(name, value);
    };
    add("Connection", "close");
    add("Host", host_);
    add("Accept", "*/*");
    add("User-Agent", kUserAgent);
    const bool post = request.method != "GET" && request.method != "DELETE";
    if (post) {
        if (request.compress) headers.emplace("Content-Encoding", "gzip");
        if (!request.content_type.empty()) add("Content-Type", request.content_type);
        add("Content-Length", std::to_string(body.size()));
    }
    if (!proxy_authorization_.empty()) add("Proxy-Authorization", proxy_authorization_);
    const std::string method = post ? "POST" : request.method;
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", method, EncodeTarget(target_prefix_ + full_path));
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";

    detail::PollingCancellation* cancellation = detail::CurrentCancellation();
    Attempt attempt;
    std::optional<ExchangeFailure> failure;
    bool exchanged = false;
    // An answer that comes while the request is being sent (a refusal before the body is read,
    // after which the peer closes) is read as any answer; a request that cannot be sent and gets
    // no answer failed to connect. The body leaves in pieces, so a cancellation is seen between them.
    hook_->exchange = [&](httplib::Stream& stream) {
        exchanged = true;
        bool sent = WriteAll(stream, head);
        for (std::size_t offset = 0; sent && offset < body.size(); offset += kSendPiece) {
            if (cancellation != nullptr && cancellation->cancelled()) {
                failure = ExchangeFailure{HttpError::Canceled, {}};
                return false;
            }
            sent = WriteAll(stream, body.substr(offset, kSendPiece));
        }
        AnswerReader reader(stream);
        try {
            const AnswerHead answer = reader.ReadHead();
            reader.ReadBody(answer, attempt.body);
            attempt.status = answer.status;
            attempt.location = answer.Value("Location").value_or("");
            attempt.content_encoding = answer.List("Content-Encoding").value_or("");
            return true;
        } catch (ExchangeFailure& ended) {
            failure = sent || reader.received() ? std::move(ended) : ExchangeFailure{HttpError::Connection, {}};
            return false;
        }
    };
    httplib::Result result(nullptr, httplib::Error::Unknown);
    {
        SocketAttachment attachment;
        result = client_->send(httplib::Request{});
    }
    hook_->exchange = nullptr;

    if (failure) {
        attempt.error = failure->error;
        attempt.detail = std::move(failure->detail);
    } else if (exchanged) {
        attempt.responded = true;
        if (request.accept_gzip) {
            if (std::optional<ExchangeFailure> undone = UndoContentCodings(attempt.content_encoding, attempt.body)) {
                return Attempt{.error = undone->error, .detail = std::move(undone->detail)};
            }
        }
    } else if (tunnel_ != nullptr && tunnel_->proxy_failed()) {
        attempt.error = HttpError::ProxyConnection;
        attempt.status = tunnel_->proxy_status();
    } else {
        attempt.error = FromLibraryError(result.error(), tunnel_ != nullptr ? tunnel_->get_openssl_verify_result() : X509_V_OK);
    }
    return attempt;
}

std::string HttpClient::Send(Request request, const ErrorResponseHandler& on_error_response,
                             const NoResponseHandler& on_error_no_response) {
    // Nothing leaves with a path, name or value that would break the head of the request (values
    // are not shown: they may be secrets), with a field of the caller's in place of those that
    // frame the request or name its host, nor with two Authorization headers, whichever a server
    // would honour.
    const std::string_view path = request.path;
    if (!path.starts_with('/') || path.find('#') != std::string_view::npos ||
        std::any_of(path.begin(), path.end(), detail::IsAsciiControlOrSpace)) {
        throw std::invalid_argument(kInvalidRequestPath);
    }
    if (HoldsControlCharacter(request.content_type)) throw std::invalid_argument(fmt::format(kControlCharacterInHeader, "Content-Type"));
    int authorizations = !basic_authorization_.empty() + !bearer_authorization_.empty();
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenCharacter)) throw std::invalid_argument(kInvalidHeaderName);
        if (std::any_of(kClientOwnFields.begin(), kClientOwnFields.end(),
                        [&name](std::string_view own) { return detail::EqualsIgnoringAsciiCase(name, own); })) {
            throw std::invalid_argument(fmt::format(kClientOwnHeader, name));
        }
        if (HoldsControlCharacter(value)) throw std::invalid_argument(fmt::format(kControlCharacterInHeader, name));
        authorizations += detail::EqualsIgnoringAsciiCase(name, "Authorization");
    }
    if (authorizations > 1) throw std::invalid_argument(kTwoAuthorizations);
    const std::string compressed = request.compress ? GzipCompress(request.body) : std::string();
    const std::string full_path = base_path_ + request.path;

    for (int i = 0; i <= kMaxRetries; ++i) {
        detail::ThrowIfCancelled();
        Request current = request;
        std::string path = full_path;
        std::string_view body = request.compress ? std::string_view(compressed) : request.body;
        Attempt attempt = SendOnce(current, path, body);
        for (int redirects = 0; attempt.responded && IsRedirect(attempt.status) && !attempt.location.empty(); ++redirects) {
            detail::ThrowIfCancelled();
            if (redirects == kMaxRedirects) {
                attempt = Attempt{.error = HttpError::ExceedRedirectCount};
                break;
            }
            const std::optional<std::string> target = SameOriginTarget(attempt.location, origin_, path);
            // The location is shown as text even when its bytes are not UTF-8.
            const auto shown_location = [&] { return detail::ValidUtf8(MaskUrlPassword(attempt.location)); };
            if (!target) throw std::runtime_error(fmt::format(kRedirectRefusedMessage, shown_location()));
            if (!IsRequestPath(*target)) throw std::runtime_error(fmt::format(kRedirectInvalidMessage, shown_location()));
            path = *target;
            // See Other turns the request into a GET without a body.
            if (attempt.status == 303 && current.method != "GET") {
                current.method = "GET";
                current.compress = false;
                body = {};
            }
            attempt = SendOnce(current, path, body);
        }
        detail::ThrowIfCancelled();

        if (attempt.responded && attempt.status >= 200 && attempt.status < 300) return std::move(attempt.body);

        std::string failure;
        if (attempt.responded) {
            const std::string reason(HttpReasonPhrase(attempt.status));
            std::optional<std::string> handled = on_error_response(attempt.status, reason, std::move(attempt.body));
            if (handled) return std::move(*handled);
            failure = fmt::format("{}: {}", attempt.status, reason);
            if (i == kMaxRetries) throw std::runtime_error(fmt::format("maximum retries exceeded: {}", failure));
            if (attempt.status == 429) {
                const auto jitter = std::hash<std::thread::id>{}(std::this_thread::get_id()) & 7;
                const auto seconds = static_cast<long>(10 * (i + 1) + jitter);
                Log(LogLevel::Warning, fmt::format("{}: retrying after sleep for {} seconds ({}/{})", reason, seconds, i + 1, kMaxRetries));
                detail::Pause(std::chrono::seconds(seconds));
                continue;
            }
        } else {
            failure = std::string(HttpErrorText(attempt.error));
            if (attempt.status != 0) failure += ": " + StatusText(attempt.status);
            if (!attempt.detail.empty()) failure += ": " + attempt.detail;
            if (i == kMaxRetries) throw std::runtime_error(fmt::format("maximum retries exceeded: {}", failure));
            // A proxy's refusal with a status below 500 (forbidden, authentication required) is final;
            // its 5xx statuses (the service unreachable from the proxy) are retried.
            if (!IsRetryableHttpError(attempt.error) || (attempt.status != 0 && attempt.status < 500)) {
                on_error_no_response(attempt.error, failure);
                throw std::runtime_error(failure);
            }
        }
        Log(LogLevel::Warning, fmt::format("{}, retrying after sleep 1 second ({}/{})", failure, i + 1, kMaxRetries));
        detail::Pause(std::chrono::seconds(1));
    }
    throw std::logic_error("unreachable");
}

}  // namespace libvek
