// gzip and zlib compression of request bodies, in parallel for large ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace libvek {

// One gzip member (RFC 1952) holding `data`, at zlib's default level. Large inputs are cut into
// chunks that are deflated in parallel on the worker pool, each ending on a byte boundary (a
// sync flush) so that the raw streams join into one; the CRCs are combined.
std::string GzipCompress(std::string_view data);

// One zlib stream (RFC 1950) holding `data`, at the given level (0 to 9), made the same way.
std::string ZlibCompress(std::string_view data, int level);

// The data of one or more gzip members, or nothing when the input is not complete, valid gzip
// (a truncated stream, a bad checksum, trailing bytes). Throws std::length_error as soon as the
// data grows past `max_size` bytes: a small input can hold a great deal of data.
std::optional<std::string> GzipDecompress(std::string_view data, std::size_t max_size);

}  // namespace libvek
