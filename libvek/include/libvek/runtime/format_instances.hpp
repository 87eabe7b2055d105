// fmt's formatting engine, taken from the shared library instead of compiled into every source.
//
// Every fmt::format_to into a buffer instantiates `detail::vformat_to<char>`, and with it the
// formatters of every argument type (integers, floats with their Dragon4 fallback, strings,
// pointers): a few dozen kilobytes of code that each translation unit optimised again. The fmt
// library already holds that instantiation; fmt 9 only lacks the declaration that says so, which
// later versions carry themselves. Part of the precompiled headers of every target.
#pragma once

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
