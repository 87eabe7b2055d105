// The text forms of an intermediate mapping: "{:r}" writes "IntermediateMapping({k: v, ...})" with
// every key and image in repr form, "{}" and "{:l}" write "{k: v, ...}" in LaTeX form; entries in
// the mapping's order (images, then renumbered or identical variables).
#pragma once

#include <fmt/format.h>

#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/poly/poly_format.hpp"

namespace libvek {

// The polynomial of the user variable that an entry of the mapping is keyed by.
Poly MappingKey(const IntermediateMapping& mapping, IndexType id);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::IntermediateMapping> : libvek::detail::PolyFormatSpec {
    fmt::format_context::iterator format(const libvek::IntermediateMapping& mapping, fmt::format_context& ctx) const;
};
