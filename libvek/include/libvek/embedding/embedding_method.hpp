// How a logical graph is embedded into a hardware graph, and the embedding options of one solve.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

enum class EmbeddingMethod : std::int32_t {
    Default = 0,   // clique embedding; minor embedding when it finds nothing
    Minor = 1,     // minor embedding only
    Clique = 2,    // clique embedding only
    Parallel = 3,  // both at once, the smaller total chain length kept
};

// "Default", "Minor", "Clique", "Parallel"; the empty string outside 0 to 3.
constexpr std::string_view EmbeddingMethodName(EmbeddingMethod method) noexcept {
    switch (method) {
        case EmbeddingMethod::Default: return "Default";
        case EmbeddingMethod::Minor: return "Minor";
        case EmbeddingMethod::Clique: return "Clique";
        case EmbeddingMethod::Parallel: return "Parallel";
    }
    return {};
}

// What the solve passes to the clients that embed (the D-Wave sampler and Hitachi clients).
struct GraphEmbeddingParameters {
    EmbeddingMethod embedding_method = EmbeddingMethod::Default;
    double embedding_timeout = 10.0;  // seconds; only the minor search reads it
    double chain_strength = 1.0;
};

}  // namespace libvek

// "{}" writes the member name, "{:r}" writes "EmbeddingMethod.<name>".
template <>
struct fmt::formatter<libvek::EmbeddingMethod> : libvek::detail::DeveloperFormatSpec {
    template <class FormatContext>
    auto format(libvek::EmbeddingMethod method, FormatContext& ctx) const {
        const auto name = libvek::EmbeddingMethodName(method);
        if (developer) return fmt::format_to(ctx.out(), "EmbeddingMethod.{}", name);
        return fmt::format_to(ctx.out(), "{}", name);
    }
};
