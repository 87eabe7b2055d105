// The text forms of an intermediate mapping.
#include "libvek/result/mapping_format.hpp"

namespace libvek {

// Wraps the id as a polynomial over the source allocator, so the formatter can print a key with
// the same specs as its image.
Poly MappingKey(const IntermediateMapping& mapping, IndexType id) {
    return Poly(mapping.source_allocator, Symbols::One(id));
}

}  // namespace libvek

fmt::format_context::iterator fmt::formatter<libvek::IntermediateMapping>::format(
    const libvek::IntermediateMapping& mapping, fmt::format_context& ctx) const {
    const bool repr = mode == libvek::PolyFormatMode::Repr;
    // The braces go in as an argument because fmt would parse them in the format string. An empty
    // mapping prints as "IntermediateMapping({})" in Repr mode, otherwise as "{}".
    auto out = fmt::format_to(ctx.out(), "{}", repr ? "IntermediateMapping({" : "{");
    bool first = true;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        if (!first) out = fmt::format_to(out, ", ");
        first = false;
        const auto [id, image] = *it;
        const libvek::Poly key = libvek::MappingKey(mapping, id);
        out = repr ? fmt::format_to(out, "{:r}: {:r}", key, image) : fmt::format_to(out, "{:l}: {:l}", key, image);
    }
    return fmt::format_to(out, "{}", repr ? "})" : "}");
}
