// The HTTP client wrapper: connection policy, same-origin redirects and the retry loop.
#include "libvek/client/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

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
// The body is handed to the library in pieces of this size, so a cancellation is seen between them.
constexpr std::size_t kProvidePiece = std::size_t{1} << 20;
constexpr const char* kUserAgent = "KestraneOrvane/" ORVANE_VERSION;
constexpr const char* kRedirectRefusedMessage = "refused to follow a redirect to another origin: {}";
constexpr const char* kRedirectInvalidMessage = "refused to follow a redirect to an invalid location: {}";
constexpr const char* kControlCharacterInToken = "the token holds a control character (CR, LF, NUL or another), which cannot be sent";
constexpr const char* kControlCharacterInHeader =
    "the value of the header {} holds a control character (CR, LF, NUL or another), which cannot be sent";
constexpr const char* kTwoAuthorizations =
    "the URL's user information and the token cannot both be sent: each would be an Authorization header; give one of them";
constexpr const char* kHttpsProxyRefused =
    "Unsupported proxy: a proxy is spoken to in plain HTTP (the tunnel through it to an https service is encrypted "
    "end to end), so a proxy URL with https:// is refused: {}";
constexpr const char* kAnswerHeadTooLong = "the status line and headers of the answer exceed {} bytes";
// The most that is read of the head of an answer (its status line and header lines, interim 1xx
// answers included) and of the proxy's answer to CONNECT; an HTTP server's own limit is of this order.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;
// The most that a gzip answer may decompress to: a small answer can unpack to any size.
constexpr std::size_t kMaxDecompressedAnswer = std::size_t{512} << 20;

bool HoldsControlCharacter(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), detail::IsAsciiControl);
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

// The request path that a Location header leads to within `origin` (scheme://host:port), or
// nothing when it leads elsewhere. `current` is the path (with query) of the request answered.
std::optional<std::string> SameOriginTarget(std::string location, const std::string& origin, const std::string& current) {
    if (const std::size_t hash = location.find('#'); hash != std::string::npos) location.resize(hash);
    const std::string scheme = origin.substr(0, origin.find("://"));
    if (location.starts_with("//")) location = scheme + ":" + location;
    const std::size_t scheme_end = location.find("://");
    const std::size_t first_slash = location.find('/');
    if (scheme_end != std::string::npos && scheme_end < first_slash) {
        const std::string target_scheme = Lowercase(location.substr(0, scheme_end));
        const std::size_t authority_begin = scheme_end + 3;
        const std::size_t authority_end = std::min(location.find_first_of("/?", authority_begin), location.size());
        const std::string authority = Lowercase(location.substr(authority_begin, authority_end - authority_begin));
        if (authority.find('@') != std::string::npos) return std::nullopt;
        std::string host_port = authority;
        if (host_port.find(':') == std::string::npos || host_port.back() == ']') {
            if (target_scheme == "https") host_port += ":443";
            else if (target_scheme == "http") host_port += ":80";
        }
        if (target_scheme + "://" + host_port != Lowercase(origin)) return std::nullopt;
        std::string path = location.substr(authority_end);
        if (path.empty() || path.front() == '?') path = "/" + path;
        return path;
    }
    if (location.starts_with("/")) return location;
    // A relative reference replaces the last segment of the current path.
    const std::string current_path = current.substr(0, current.find('?'));
    return current_path.substr(0, current_path.rfind('/') + 1) + location;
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

// The status code of an HTTP status line ("HTTP/1.1 200 Connection established"), or nothing; a
// status code is three digits from 100 to 599.
std::optional<int> StatusOfLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    if (line[space + 1] < '1' || line[space + 1] > '5') return std::nullopt;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        status = status * 10 + (line[i] - '0');
    }
    if (line.size() > space + 4 && line[space + 4] != ' ' && line[space + 4] != '\r') return std::nullopt;
    return status;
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

// Makes room in `body` for the length that the answer announces. A length that cannot be held
// is left to the reading, which ends where the connection does.
void ReserveAnnouncedLength(std::string& body, const httplib::Response& response) {
    if (!response.has_header("Content-Length")) return;
    const std::string text = response.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return;
    try {
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, body.max_size())));
    } catch (const std::exception&) {
        // Not held at once; the body grows as it comes.
    }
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

// Passes reads and writes on to the library's stream, and ends the answer with a read failure
// once its head (status line and header lines, interim 1xx answers included) has grown past
// kMaxAnswerHead bytes: the library itself reads header lines without limit.
class HeadBoundedStream final : public httplib::Stream {
public:
    HeadBoundedStream(httplib::Stream& inner, bool& exceeded) : inner_(inner), exceeded_(exceeded) {}

    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t write(const char* ptr, std::size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }

    ssize_t read(char* ptr, std::size_t size) override {
        const ssize_t n = inner_.read(ptr, size);
        for (ssize_t i = 0; i < n && !head_done_; ++i) {
            if (!Take(ptr[i])) {
                exceeded_ = true;
                return -1;
            }
        }
        return n;
    }

private:
    // Follows the head one byte at a time; false when it grows too long. A blank line ends it,
    // unless it was the head of an interim 1xx answer, after which the next head begins.
    bool Take(char c) {
        if (++head_size_ > kMaxAnswerHead) return false;
        if (in_status_line_ && status_line_.size() < kStatusDigit + 1) status_line_ += c;
        ++line_length_;
        if (c == '\n') {
            if (line_length_ == 2 && previous_ == '\r') {
                const bool interim = status_line_.size() > kStatusDigit && status_line_[kStatusDigit] == '1';
                head_done_ = !interim;
                status_line_.clear();
                in_status_line_ = true;
            } else {
                in_status_line_ = false;
            }
            line_length_ = 0;
        }
        previous_ = c;
        return true;
    }

    // Where the first digit of the status stands in "HTTP/1.1 200 OK".
    static constexpr std::size_t kStatusDigit = 9;

    httplib::Stream& inner_;
    bool& exceeded_;
    bool head_done_ = false;
    bool in_status_line_ = true;
    std::string status_line_;
    std::size_t head_size_ = 0;
    std::size_t line_length_ = 0;
    char previous_ = 0;
};

}  // namespace

namespace detail {

// The library's HTTPS client, with the tunnel through a proxy opened by us: the library's own
// CONNECT exchange deadlocks when the proxy answers with "Connection: close" (it takes a lock it
// already holds) and hands any refusal but 407 to the TLS handshake, which then fails as if the
// service were at fault. The library opens each connection through the one hook it offers for
// that, `create_and_connect_socket`, which calls this class; the rest (TLS, verification of the
// service's certificate and host name, the requests) is the library's, over our tunnel.
// The head of every answer is bounded (HeadBoundedStream); `head_too_long` tells whether the last
// request ended there.
struct AnswerHeadGuard {
    bool head_too_long = false;
};

// The library's plain-HTTP client, whose answers pass through HeadBoundedStream.
class PlainClient final : public httplib::ClientImpl, public AnswerHeadGuard {
public:
    PlainClient(const std::string& host, int port) : httplib::ClientImpl(host, port) {}

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
        return httplib::detail::process_client_socket(socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                                      write_timeout_usec_, [&](httplib::Stream& stream) {
                                                          HeadBoundedStream bounded(stream, head_too_long);
                                                          return callback(bounded);
                                                      });
    }
};

class TunnelClient final : public httplib::SSLClient, public AnswerHeadGuard {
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
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
        TlsStream stream(socket.sock, socket.ssl, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
        HeadBoundedStream bounded(stream, head_too_long);
        return callback(bounded);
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
    // that head until the client speaks, so reading in the library's buffered stream loses nothing.
    bool OpenTunnel(socket_t sock) {
        return httplib::detail::process_client_socket(
            sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_, [&](httplib::Stream& stream) {
                std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", host_and_port_, kUserAgent);
                if (!proxy_authorization_.empty()) request += fmt::format("Proxy-Authorization: {}\r\n", proxy_authorization_);
                request += "\r\n";
                if (stream.write(request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
                // Interim 1xx answers come before the final one.
                std::size_t read = 0;
                for (;;) {
                    std::string head;
                    while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
                        char c;
                        if (read == kMaxAnswerHead || stream.read(&c, 1) != 1) return false;
                        ++read;
                        head += c;
                    }
                    const std::optional<int> status = StatusOfLine(std::string_view(head).substr(0, head.find('\n')));
                    if (!status) return false;
                    if (*status < 200) continue;
                    proxy_status_ = *status;
                    return *status < 300;
                }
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
        head_guard_ = tunnel.get();
        client_ = std::move(tunnel);
    } else {
        auto plain = std::make_unique<detail::PlainClient>(parts.host, port);
        head_guard_ = plain.get();
        client_ = std::move(plain);
    }
    client_->set_tcp_nodelay(true);
    client_->set_socket_options(SetSocketOptions);
    client_->set_default_headers({{"User-Agent", kUserAgent}});
    if (!parts.user.empty()) basic_authorization_ = "Basic " + Base64(parts.user + ":" + parts.password);
    if (!proxy.empty()) {
        const UrlParts proxy_parts = ParseUrl(proxy);
        // A proxy without a scheme is an HTTP proxy, as everywhere; one that says https is not
        // spoken to in plain text.
        if (proxy.starts_with("https://")) throw std::invalid_argument(fmt::format(kHttpsProxyRefused, MaskUrlPassword(proxy)));
        const int proxy_port = std::stoi(proxy_parts.port);
        const bool authenticated = !proxy_parts.user.empty();
        if (tunnel_ != nullptr) {
            tunnel_->SetProxy(proxy_parts.host, proxy_port,
                              authenticated ? "Basic " + Base64(proxy_parts.user + ":" + proxy_parts.password) : std::string());
        } else {
            client_->set_proxy(proxy_parts.host, proxy_port);
            if (authenticated) client_->set_proxy_basic_auth(proxy_parts.user, proxy_parts.password);
        }
    }
    client_->set_connection_timeout(1, 0);
    client_->set_read_timeout(86400, 0);
    client_->set_write_timeout(3600, 0);
    // Redirects are followed by Send, within the origin only.
    client_->set_follow_location(false);
    // Bodies are compressed by Send, once for all retries, and answers decompressed by SendOnce,
    // which refuses a truncated or corrupt stream that the library would pass on in part.
    client_->set_compress(false);
    client_->set_decompress(false);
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
    httplib::Headers headers(request.headers.begin(), request.headers.end());
    if (!basic_authorization_.empty()) headers.emplace("Authorization", basic_authorization_);
    if (!bearer_authorization_.empty()) headers.emplace("Authorization", bearer_authorization_);
    // Without this the library asks for every encoding it can decode.
    headers.emplace("Accept-Encoding", request.accept_gzip ? "gzip" : "identity");
    detail::PollingCancellation* cancellation = detail::CurrentCancellation();
    head_guard_->head_too_long = false;

    // The body of the answer is received here, not by the library, which grows it by doubling and
    // so holds up to twice its size: room for the length that the answer announces is made at once.
    std::string answer;
    httplib::Request exchange;
    exchange.method = request.method;
    exchange.path = full_path;
    exchange.response_handler = [&answer](const httplib::Response& response) {
        ReserveAnnouncedLength(answer, response);
        return true;
    };
    exchange.content_receiver = [&answer](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
        answer.append(data, length);
        return true;
    };
    if (request.method != "GET" && request.method != "DELETE") {
        exchange.method = "POST";
        if (request.compress) headers.emplace("Content-Encoding", "gzip");
        if (!request.content_type.empty()) headers.emplace("Content-Type", request.content_type);
        exchange.content_length_ = body.size();
        exchange.content_provider_ = [body, cancellation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (cancellation != nullptr && cancellation->cancelled()) return false;
            return sink.write(body.data() + offset, std::min(length, kProvidePiece));
        };
    }
    exchange.headers = std::move(headers);
    httplib::Result result(nullptr, httplib::Error::Unknown);
    {
        SocketAttachment attachment;
        result = client_->send(exchange);
    }
    Attempt attempt;
    if (head_guard_->head_too_long) {
        attempt.error = HttpError::InvalidHeaders;
        attempt.detail = fmt::format(kAnswerHeadTooLong, kMaxAnswerHead);
    } else if (result && result.error() == httplib::Error::Success) {
        attempt.responded = true;
        attempt.status = result->status;
        attempt.body = std::move(answer);
        if (result->has_header("Location")) attempt.location = result->get_header_value("Location");
        if (request.accept_gzip && result->get_header_value("Content-Encoding") == "gzip") {
            std::optional<std::string> plain;
            try {
                plain = GzipDecompress(attempt.body, kMaxDecompressedAnswer);
            } catch (const std::length_error& too_large) {
                return Attempt{.error = HttpError::Compression, .detail = too_large.what()};
            }
            if (!plain) return Attempt{.error = HttpError::Compression};
            attempt.body = std::move(*plain);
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
    // Nothing leaves with a value that would break the head of the request (values are not shown:
    // they may be secrets), nor with two Authorization headers, whichever a server would honour.
    int authorizations = !basic_authorization_.empty() + !bearer_authorization_.empty();
    for (const auto& [name, value] : request.headers) {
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
