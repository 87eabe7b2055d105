// The relay routing of D-Wave tokens and endpoints, and the salted digest of relay tokens.
#include "libvek/client/dwave/relay.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace libvek::dwave_client_detail {

namespace {

// The default of kRelaySaltVariable. Used as text (its characters are hashed, not its bytes).
constexpr std::string_view kBuiltinRelaySalt = "fb38191057c62af8baa92fa8351d4759fba62d2e667cf90f6ec1fedbc995f69a";

// Both tests must hold; a token with the prefix but another length is treated as an ordinary one.
bool IsRelayToken(const std::string& token) noexcept {
    return token.size() == kRelayTokenLength && std::string_view(token).starts_with(kRelayTokenPrefix);
}

}  // namespace

// The environment is read on each call, and a variable that is set but empty counts as unset.
std::string RelaySalt() {
    const char* configured = std::getenv(kRelaySaltVariable);
    if (configured != nullptr && *configured != '\0') return configured;
    return std::string(kBuiltinRelaySalt);
}

SamplerCredentials PassCredentials(const std::string& token, const std::string& url) { return {token, url}; }

// An ordinary token passes through with its url. A relay token is always replaced by its salted
// digest, but only the default endpoint is swapped for the relay's; a custom url stays.
SamplerCredentials RouteCredentials(const std::string& token, const std::string& url) {
    if (!IsRelayToken(token)) return PassCredentials(token, url);
    std::string endpoint = url == kDWaveDefaultEndpoint ? std::string(kRelayEndpoint) : url;
    return {Sha256Hex(token, RelaySalt()), std::move(endpoint)};
}

std::string Sha256Hex(std::string_view text, std::string_view salt) {
    // The smart pointer frees the context on each path out, including the throws below.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("openssl context create failed");
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("openssl digest init failed");
    std::string input;
    input.reserve(salt.size() + text.size());
    // The salt goes first: salt "ab" and text "cd" hash as "abcd". Swapping them would change
    // every digest.
    input.append(salt).append(text);
    if (EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1)
        throw std::runtime_error("openssl digest update failed");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw std::runtime_error("openssl digest final failed");

    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half before low half: the byte 0x3f becomes "3f". The 32 bytes of SHA-256 give 64
        // lowercase digits.
        hex.push_back(kHexDigits[digest[i] >> 4]);
        hex.push_back(kHexDigits[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace libvek::dwave_client_detail
