// The HTTP client wrapper: connection policy, same-origin redirects and the retry loop.
#include "libvek/client/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/gzip.hpp"
#include "libvek/client/url.hpp"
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

// The status code of an HTTP status line ("HTTP/1.1 200 Connection established"), or nothing.
std::optional<int> StatusOfLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        status = status * 10 + (line[i] - '0');
    }
    if (line.size() > space + 4 && line[space + 4] != ' ' && line[space + 4] != '\r') return std::nullopt;
    return status;
}

}  // namespace

namespace detail {

// The library's HTTPS client, with the tunnel through a proxy opened by us: the library's own
// CONNECT exchange deadlocks when the proxy answers with "Connection: close" (it takes a lock it
// already holds) and hands any refusal but 407 to the TLS handshake, which then fails as if the
// service were at fault. The library opens each connection through the one hook it offers for
// that, `create_and_connect_socket`, which calls this class; the rest (TLS, verification of the
// service's certificate and host name, the requests) is the library's, over our tunnel.
class TunnelClient final : public httplib::SSLClient {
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
    // The most that is read of the proxy's answer to CONNECT.
    static constexpr std::size_t kMaxProxyAnswer = 64 * 1024;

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
                std::string head;
                while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
                    char c;
                    if (head.size() == kMaxProxyAnswer || stream.read(&c, 1) != 1) return false;
                    head += c;
                }
                const std::optional<int> status = StatusOfLine(std::string_view(head).substr(0, head.find('\n')));
                if (!status) return false;
                proxy_status_ = *status;
                return *status >= 200 && *status < 300;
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
};

HttpClient::HttpClient(const std::string& url, const std::string& proxy, PlaceHolder)
    : HttpClient(ParseUrl(url), proxy) {}

HttpClient::HttpClient(UrlParts parts, const std::string& proxy)
    : origin_(OriginOf(parts)), base_path_(std::move(parts.path)) {
    const int port = std::stoi(parts.port);
    if (parts.scheme == "https") {
        auto tunnel = std::make_unique<detail::TunnelClient>(parts.host, port);
        tunnel_ = tunnel.get();
        client_ = std::move(tunnel);
    } else {
        client_ = std::make_unique<httplib::ClientImpl>(parts.host, port);
    }
    client_->set_tcp_nodelay(true);
    client_->set_socket_options(SetSocketOptions);
    client_->set_default_headers({{"User-Agent", kUserAgent}});
    if (!parts.user.empty() && !parts.password.empty()) basic_authorization_ = "Basic " + Base64(parts.user + ":" + parts.password);
    if (!proxy.empty()) {
        const UrlParts proxy_parts = ParseUrl(proxy);
        const int proxy_port = std::stoi(proxy_parts.port);
        const bool authenticated = !proxy_parts.user.empty() && !proxy_parts.password.empty();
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

    httplib::Result result(nullptr, httplib::Error::Unknown);
    {
        SocketAttachment attachment;
        if (request.method == "GET") {
            result = client_->Get(full_path, headers);
        } else if (request.method == "DELETE") {
            result = client_->Delete(full_path, headers);
        } else {
            if (request.compress) headers.emplace("Content-Encoding", "gzip");
            auto provide = [body, cancellation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (cancellation != nullptr && cancellation->cancelled()) return false;
                return sink.write(body.data() + offset, std::min(length, kProvidePiece));
            };
            result = client_->Post(full_path, headers, body.size(), provide, request.content_type);
        }
    }
    Attempt attempt;
    if (result && result.error() == httplib::Error::Success) {
        attempt.responded = true;
        attempt.status = result->status;
        attempt.body = std::move(result->body);
        if (result->has_header("Location")) attempt.location = result->get_header_value("Location");
        if (request.accept_gzip && result->get_header_value("Content-Encoding") == "gzip") {
            std::optional<std::string> plain = GzipDecompress(attempt.body);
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
