// How a logical graph is embedded into a hardware graph, and the embedding options of one solve.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

enum class EmbeddingMethod : std::int32_t {
    Default = 0,   // clique embedding; minor embedding when it finds nothing
    Minor = 1,     // minor embedding only
    Clique = 2,    // clique embedding only
    Parallel = 3,  // both at once, the smaller total chain length kept
};

// The member names, for conversion from strings and for the text forms, as a per-enum table
// (EnumNames<E>: type name and members) that generic name look-ups read.
template <class E>
struct EnumNames;

template <>
struct EnumNames<EmbeddingMethod> {
    static constexpr std::string_view type_name = "EmbeddingMethod";
    static constexpr std::array<std::pair<std::string_view, EmbeddingMethod>, 4> members{{
        {"Default", EmbeddingMethod::Default},
        {"Minor", EmbeddingMethod::Minor},
        {"Clique", EmbeddingMethod::Clique},
        {"Parallel", EmbeddingMethod::Parallel},
    }};
};

// "Default", "Minor", "Clique", "Parallel"; the empty string outside 0 to 3.
constexpr std::string_view EmbeddingMethodName(EmbeddingMethod method) noexcept {
    for (const auto& [name, member] : EnumNames<EmbeddingMethod>::members) {
        if (member == method) return name;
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
