// Version texts of services and their per-client cache.
#include "libvek/client/service_version.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace libvek::detail {

namespace {

// One number at `pos`: digits, no leading zero unless alone, within 32 bits.
std::optional<std::uint32_t> ReadNumber(std::string_view text, std::size_t& pos) {
    const std::size_t begin = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        // The range check follows each digit, so the 64-bit value cannot overflow before the next
        // multiplication: "4294967295" passes, while "4294967296" fails at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        ++pos;
    }
    // Rejects an empty run of digits and texts such as "01", but lets "0" through.
    if (pos == begin || (pos - begin > 1 && text[begin] == '0')) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

[[noreturn]] void ThrowInvalidVersion(std::string_view text) {
    throw std::invalid_argument(fmt::format("invalid version string: {}", text));
}

}  // namespace

Version ParseVersion(std::string_view text) {
    std::uint32_t parts[3] = {};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') ThrowInvalidVersion(text);
            ++pos;
        }
        const std::optional<std::uint32_t> number = ReadNumber(text, pos);
        if (!number) ThrowInvalidVersion(text);
        parts[i] = *number;
    }
    if (pos != text.size() && text[pos] != '-' && text[pos] != '+') ThrowInvalidVersion(text);
    return {parts[0], parts[1], parts[2]};
}

std::string ServiceVersionCache::Get(const std::string& url, const std::string& token, const std::function<std::string()>& fetch) {
    {
        // The lock is released before fetch() runs, so a slow fetch does not block other callers.
        // Two threads that miss together both fetch, and the later store wins. When fetch()
        // throws, the old entry stays.
        std::lock_guard lock(mutex_);
        if (entry_ && entry_->url == url && entry_->token == token) return entry_->version;
    }
    std::string version = fetch();
    std::lock_guard lock(mutex_);
    entry_ = Entry{url, token, version};
    return version;
}

}  // namespace libvek::detail
