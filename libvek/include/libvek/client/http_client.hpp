// HttpClient: the one object through which every service client talks to an HTTPS service.
//
// The constructor settles the connection policy: the URL and proxy with their credentials, the
// default headers, TCP keep-alive, time-outs and certificate verification (always on). Requests
// then go through one retry loop: a 2xx answer returns its body, other statuses go to a handler
// chosen by the caller, 429 is retried after a growing pause, transient transport failures after
// one second, and after three retries the request fails with "maximum retries exceeded: {}".
//
// Redirects are followed by the loop itself, and only within the origin of the URL: a redirect
// to another scheme, host or port is refused, so the bearer token and the basic-auth credentials
// never leave the service they were given for (a proxy sees only its own credentials) and a
// request never falls back to plain http. A Location is resolved against the target answered as
// a URI reference is against its base (the fragment dropped, dot segments removed).
//
// Through a proxy, the tunnel to the service is opened by the client itself (a CONNECT request,
// see TunnelClient in the source): a proxy that refuses it fails the request with
// "Proxy connection failed: {status} {reason}", at once for a 4xx status and after the retries
// for a 5xx one; interim 1xx answers before the final one are skipped (a 101 opens no tunnel).
// A proxy is spoken to in plain HTTP (one without a scheme is an HTTP proxy, on port 80 unless
// given): a proxy URL that says https:// is refused with std::invalid_argument rather than sent
// its credentials in plain text.
//
// Nothing leaves that would break the head of a request: a token, header value or content type
// holding a control character (CR, LF, NUL, ...), a header name that is not a field name, a
// request path that does not begin with "/" or holds a control character, a blank or "#", and a
// caller's Host, Content-Length, Transfer-Encoding or Connection (the client writes those) are
// refused with std::invalid_argument before anything is sent, and so are the URL's user
// information together with a token (they would be two Authorization headers); the texts never
// show the secret.
//
// The library opens the connections, one per request (asked closed, so nothing an answer leaves
// behind is read as the next one); the request and its answer are written and read here, as
// HTTP/1.1 frames them. Interim 1xx answers are skipped, but a 101 fails at once: no request asks
// to switch protocols. Of an answer, at most 64 KiB of status lines and headers are read
// ("Invalid headers: ...", not retried); the body ends where its Content-Length says, with its
// last chunk (trailer fields are read and dropped) or with the connection, and is received into
// room of the length it announces. A malformed answer (a status outside 100 to 599, a control
// character in a header or a chunk line, a length that is not one number, a transfer coding other
// than chunked, a malformed chunk) fails at once with "HTTP parsing error: ..." or "Invalid
// headers: ..."; one cut short is retried ("Response error"). An answer that comes while the
// request is still being sent (a refusal before the body is read) is read as any answer; a
// request that cannot be sent and gets no answer is "Connection failed". When gzip was asked for,
// the content codings of the answer are undone, last first: gzip (or x-gzip) decompresses to at
// most 512 MiB ("Compression error: ..."), identity is none, and any other coding, or more than
// five, is "Unsupported Content-Encoding: ..."; otherwise the body is returned as it came.
//
// On a polling worker (polling.hpp) every request and pause ends early when the polling call is
// abandoned.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libvek/client/http_status.hpp"
#include "libvek/client/url.hpp"

namespace httplib {
class ClientImpl;
}  // namespace httplib

namespace libvek {

// Header fields of a request, (name, value) in the order given; names match without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

namespace detail {
class TunnelClient;
struct ExchangeHook;
}  // namespace detail

// A request body: contiguous characters and their count (std::string, libvek::json::json_string).
template <class T>
concept const_string_like = requires(const T& t) {
    { t.data() } -> std::convertible_to<const char*>;
    { t.size() } -> std::convertible_to<std::size_t>;
};

class HttpClient {
public:
    // Tag of the constructor; carries nothing.
    struct PlaceHolder {};

    // Called for an answer whose status is not 2xx: (status, reason phrase, body). An engaged
    // result is the result of the request; an empty one leaves the status to the retry rules; an
    // exception ends the request.
    using ErrorResponseHandler = std::function<std::optional<std::string>(int, const std::string&, std::string&&)>;
    // Called for a transport failure that is not retried: (kind, text). Expected to throw; the
    // request fails with the text when it returns.
    using NoResponseHandler = std::function<void(HttpError, const std::string&)>;

    // The standard handlers: 429 is left to the retry rules, 404 throws "{}: {}" (status, reason)
    // and any other status "{}: {}, {}" (status, reason, body); a transport failure throws its text.
    static std::optional<std::string> OnErrorResponse(int status, const std::string& reason, std::string&& body);
    struct OnErrorNoResponseType {
        [[noreturn]] void operator()(HttpError error, const std::string& text) const;
    };
    static constexpr OnErrorNoResponseType OnErrorNoResponse{};

    // One request as the retry loop sends it, again and again.
    struct Request {
        std::string method;  // "GET", "POST" or "DELETE"
        std::string path;    // "/...", appended to the base path of the URL
        HttpHeaders headers;
        std::string_view body;  // POST only; not copied, must outlive the call
        std::string content_type;
        bool compress = false;     // send the body gzip-compressed
        bool accept_gzip = false;  // ask for, and decompress, a gzip answer
    };

    HttpClient(const std::string& url, const std::string& proxy, PlaceHolder = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) = delete;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET of base path + path; an empty token keeps the bearer token of the previous request.
    std::string GetRequest(const std::string& path, const std::string& token, bool compression);

    // POST of base path + path with the body, sending the bearer token (kept from the previous
    // request when empty).
    template <const_string_like T, class F, class G>
    std::string PostRequest(const std::string& path, const T& body, const std::string& content_type, F on_error_response,
                            G on_error_no_response, const std::string& token, bool compress, bool accept_gzip) {
        SetBearerToken(token);
        return Send(Request{"POST", path, {}, std::string_view(body.data(), body.size()), content_type, compress, accept_gzip},
                    std::move(on_error_response), std::move(on_error_no_response));
    }

    // The same with a header list of the caller's in place of the bearer token.
    template <const_string_like T, class F, class G>
    std::string PostRequest(const std::string& path, const T& body, const std::string& content_type, HttpHeaders headers,
                            F on_error_response, G on_error_no_response, bool compress, bool accept_gzip) {
        return Send(Request{"POST", path, std::move(headers), std::string_view(body.data(), body.size()), content_type, compress,
                            accept_gzip},
                    std::move(on_error_response), std::move(on_error_no_response));
    }

    // The retry loop, for any method.
    std::string Send(Request request, const ErrorResponseHandler& on_error_response, const NoResponseHandler& on_error_no_response);

    // An empty token keeps the one set before.
    void SetBearerToken(const std::string& token);

    const std::string& origin() const noexcept { return origin_; }
    const std::string& base_path() const noexcept { return base_path_; }

private:
    struct Attempt;
    HttpClient(UrlParts parts, const std::string& proxy);
    // One exchange, without retries or redirects, of `request` at `full_path` with `body`.
    Attempt SendOnce(const Request& request, const std::string& full_path, std::string_view body);

    std::string origin_;     // scheme://host:port
    std::string base_path_;  // "" or "/..." without a trailing "/"
    // The library's client of the origin; for https it is `tunnel_`, else a plain one.
    std::unique_ptr<httplib::ClientImpl> client_;
    detail::TunnelClient* tunnel_ = nullptr;
    // Of `client_`: where SendOnce puts its exchange, which the library runs on the connection.
    detail::ExchangeHook* hook_ = nullptr;
    std::string host_;  // the Host field: host, and ":port" unless the port is the scheme's
    // Through a plain-HTTP proxy: "http://host:port" before the path, and its Proxy-Authorization.
    std::string target_prefix_;
    std::string proxy_authorization_;
    // Credentials for the service, sent as headers of each request: the library would also send
    // its own authentication settings to the proxy in the CONNECT request.
    std::string basic_authorization_;   // "Basic ..." or empty
    std::string bearer_authorization_;  // "Bearer ..." or empty
};

}  // namespace libvek
