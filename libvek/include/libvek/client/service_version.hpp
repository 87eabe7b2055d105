// The version of a service: parsing "major.minor.patch[-...|+...]" texts, and a small per-client
// cache of the version behind one URL and token, so that repeated requests ask the service once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace libvek {

struct ServiceVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend auto operator<=>(const ServiceVersion&, const ServiceVersion&) = default;
};

// Three dot-separated decimal numbers without leading zeros (a lone 0 is fine), each within 32
// bits, then the end of the text or a suffix starting with "-" or "+". Anything else throws
// std::invalid_argument "invalid version string: {}" with the whole text.
ServiceVersion ParseVersion(std::string_view text);

// The version text last obtained for a URL and token. The mutex guards the entry only while it
// is compared, read or replaced, never during a request: two threads that miss at once both ask,
// and the later answer stays.
class ServiceVersionCache {
public:
    // The cached version when the entry is for this URL and token, else fetch() (stored on
    // success; a failure leaves the entry as it was).
    std::string Get(const std::string& url, const std::string& token, const std::function<std::string()>& fetch);

private:
    struct Entry {
        std::string url;
        std::string token;
        std::string version;
    };
    std::mutex mutex_;
    std::optional<Entry> entry_;
};

}  // namespace libvek
