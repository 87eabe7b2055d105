// The tables of the HTTP layer that users see in messages: the reason phrase of each status
// code, and the kinds of transport failure with their texts and whether a request is retried
// after one. They are ours, not the HTTP library's, so the texts stay the same whatever
// library version is linked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace libvek {

// Transport failures: a request that got no usable answer.
enum class HttpError : std::uint8_t {
    Success = 0,
    Unknown = 1,
    Connection = 2,
    BindIPAddress = 3,
    Read = 4,
    Write = 5,
    ExceedRedirectCount = 6,
    Canceled = 7,
    SSLConnection = 8,
    SSLLoadingCerts = 9,
    SSLServerVerification = 10,
    SSLServerHostnameVerification = 11,
    UnsupportedMultipartBoundaryChars = 12,
    Compression = 13,
    ConnectionTimeout = 14,
    ProxyConnection = 15,
    ConnectionClosed = 16,
    Timeout = 17,
    ResourceExhaustion = 18,
    TooManyFormDataFiles = 19,
    ExceedMaxPayloadSize = 20,
    ExceedUriMaxLength = 21,
    ExceedMaxSocketDescriptorCount = 22,
    InvalidRequestLine = 23,
    InvalidHTTPMethod = 24,
    InvalidHTTPVersion = 25,
    InvalidHeaders = 26,
    MultipartParsing = 27,
    OpenFile = 28,
    Listen = 29,
    GetSockName = 30,
    UnsupportedAddressFamily = 31,
    HTTPParsing = 32,
    InvalidRangeHeader = 33,
    UnsupportedContentEncoding = 34,
    WebSocketHandshake = 35,
};

// The text of a failure ("Connection failed"); "Unknown error" for Success and unknown values.
std::string_view HttpErrorText(HttpError error) noexcept;

// Whether the retry loop sends the request again after this failure (after a pause of one
// second) rather than giving up at once: unclassified, connection, socket, read and write,
// cancellation, TLS connection, time-out, proxy and closed-connection failures.
bool IsRetryableHttpError(HttpError error) noexcept;

// The standard reason phrase of a status code ("Not Found"), or the empty text for a code
// without one.
std::string_view HttpReasonPhrase(int status) noexcept;

}  // namespace libvek
