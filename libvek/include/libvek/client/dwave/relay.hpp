// Which token and endpoint the D-Wave packages receive. Tokens that the maker issues for its
// relay have a fixed form; such a token is never sent as it stands but as a salted SHA-256
// digest, and the D-Wave cloud's default endpoint is then replaced by the maker's relay.
//
// The salt is a shared key: its built-in value is only the default of the environment variable
// ORVANE_DWAVE_RELAY_SALT, and it is never printed or logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace libvek::dwave {

// The D-Wave cloud's default endpoint: the default `url` of every D-Wave client.
inline constexpr std::string_view kDWaveDefaultEndpoint = "https://cloud.dwavesys.com/sapi";
// The maker's relay for D-Wave traffic.
inline constexpr std::string_view kRelayEndpoint = "https://relay.orvane.dev/api/dwave";
// A relay token: exactly kRelayTokenLength bytes, of which the first are kRelayTokenPrefix
// (compared byte for byte).
inline constexpr std::string_view kRelayTokenPrefix = "orvdw-";
inline constexpr std::size_t kRelayTokenLength = 38;
// The environment variable that overrides the built-in salt; unset or empty keeps the default.
inline constexpr const char* kRelaySaltVariable = "ORVANE_DWAVE_RELAY_SALT";

struct SamplerCredentials {
    std::string token;
    std::string endpoint;
};

// A relay token becomes Sha256Hex(token, salt), and the default endpoint becomes the relay (any
// other URL stays); any other token, the empty one included, passes with the URL unchanged.
SamplerCredentials RouteCredentials(const std::string& token, const std::string& url);
SamplerCredentials PassCredentials(const std::string& token, const std::string& url);

// The lowercase hexadecimal SHA-256 digest of the salt immediately followed by the text. The
// OpenSSL failures throw std::runtime_error ("openssl context create failed", "openssl digest
// init failed", "openssl digest update failed", "openssl digest final failed").
std::string Sha256Hex(std::string_view text, std::string_view salt);

// The salt in use: the environment variable when it is set and not empty, else the built-in one.
std::string RelaySalt();

}  // namespace libvek::dwave
