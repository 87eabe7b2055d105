// Parallel gzip: independent deflate streams per chunk, joined into one gzip member.
#include "libvek/client/gzip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

namespace {

constexpr const char* kDecompressedTooLarge = "the decompressed data exceeds {} bytes";

// Below this a body is deflated on the calling thread; above it, in chunks of at least this size.
// Each chunk starts without the history of the one before, which costs a little of the ratio.
constexpr std::size_t kMinChunk = std::size_t{1} << 20;
// HDF5 datasets go at the fastest level, where the smaller chunks cost next to nothing.
constexpr std::size_t kMinFastChunk = std::size_t{1} << 18;

// The checksum that the wrapper of the stream carries.
enum class Checksum { Crc32, Adler32 };

struct DeflatedChunk {
    std::string data;
    std::uint32_t check = 0;
    std::size_t length = 0;
};

// Raw deflate of one chunk: a sync flush ends every chunk but the last, which finishes the stream.
DeflatedChunk DeflateChunk(std::string_view input, bool last, int level, Checksum checksum) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    DeflatedChunk chunk;
    chunk.length = input.size();
    const auto* bytes = reinterpret_cast<const Bytef*>(input.data());
    chunk.check = static_cast<std::uint32_t>(checksum == Checksum::Crc32 ? crc32_z(crc32_z(0, nullptr, 0), bytes, input.size())
                                                                         : adler32_z(adler32_z(0, nullptr, 0), bytes, input.size()));
    chunk.data.resize(deflateBound(&stream, input.size()) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data.data());
    stream.avail_out = static_cast<uInt>(chunk.data.size());
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool complete = last ? status == Z_STREAM_END : (status == Z_OK && stream.avail_in == 0);
    chunk.data.resize(chunk.data.size() - stream.avail_out);
    deflateEnd(&stream);
    if (!complete) throw std::runtime_error("gzip compression failed");
    return chunk;
}

void PutLittleEndian32(std::string& out, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
}

// One raw deflate stream of `data` made of independently deflated chunks (in parallel for large
// inputs), and the checksum of all of `data`.
struct DeflatedStream {
    std::vector<DeflatedChunk> chunks;
    std::uint32_t check = 0;
    std::size_t size() const {
        std::size_t total = 0;
        for (const DeflatedChunk& c : chunks) total += c.data.size();
        return total;
    }
};

DeflatedStream DeflateInParallel(std::string_view data, int level, Checksum checksum, std::size_t min_chunk) {
    // deflateBound and avail_in are limited to 32 bits, which also bounds a chunk.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    const std::size_t threads = std::max<std::uint64_t>(detail::UsableThreads(), 1);
    std::size_t chunk_count = std::max<std::size_t>(1, std::min(threads, data.size() / min_chunk));
    chunk_count = std::max(chunk_count, (data.size() + kMaxChunk - 1) / kMaxChunk);
    const std::size_t chunk_size = chunk_count == 0 ? 0 : (data.size() + chunk_count - 1) / chunk_count;

    DeflatedStream stream;
    stream.chunks.resize(chunk_count);
    ParallelFor(std::size_t{0}, chunk_count, chunk_count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t first = std::min(data.size(), i * chunk_size);
            const std::size_t last = std::min(data.size(), first + chunk_size);
            stream.chunks[i] = DeflateChunk(data.substr(first, last - first), i + 1 == chunk_count, level, checksum);
        }
    });
    stream.check = stream.chunks.front().check;
    for (std::size_t i = 1; i < chunk_count; ++i) {
        const DeflatedChunk& c = stream.chunks[i];
        const auto length = static_cast<z_off_t>(c.length);
        stream.check = static_cast<std::uint32_t>(checksum == Checksum::Crc32 ? crc32_combine(stream.check, c.check, length)
                                                                              : adler32_combine(stream.check, c.check, length));
    }
    return stream;
}

}  // namespace

std::string GzipCompress(std::string_view data) {
    const DeflatedStream stream = DeflateInParallel(data, Z_DEFAULT_COMPRESSION, Checksum::Crc32, kMinChunk);
    std::string out;
    out.reserve(stream.size() + 18);
    // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    for (const DeflatedChunk& c : stream.chunks) out.append(c.data);
    PutLittleEndian32(out, stream.check);
    PutLittleEndian32(out, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
    return out;
}

std::string ZlibCompress(std::string_view data, int level) {
    const DeflatedStream stream = DeflateInParallel(data, level, Checksum::Adler32, level == 1 ? kMinFastChunk : kMinChunk);
    std::string out;
    out.reserve(stream.size() + 6);
    // Header: deflate with a 32 KiB window, then the level class and the check bits (RFC 1950).
    const unsigned cmf = 0x78;
    const unsigned level_class = level == 1 ? 0 : (level >= 2 && level <= 5) ? 1 : (level == 6 || level == -1) ? 2 : 3;
    unsigned flg = level_class << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    out.push_back(static_cast<char>(cmf));
    out.push_back(static_cast<char>(flg));
    for (const DeflatedChunk& c : stream.chunks) out.append(c.data);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream.check >> shift) & 0xff));
    return out;
}

std::optional<std::string> GzipDecompress(std::string_view data, std::size_t max_size) {
    z_stream stream{};
    // 16 + 15: gzip wrapper, largest window.
    if (inflateInit2(&stream, 16 + 15) != Z_OK) throw std::bad_alloc();
    // The output grows by doubling up to one byte past the bound, which tells that it is passed.
    const std::size_t room_limit = max_size == SIZE_MAX ? max_size : max_size + 1;
    std::string out;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    bool complete = false;
    try {
        out.resize(std::min(std::max<std::size_t>(data.size() * 4, 4096), room_limit));
        for (;;) {
            // avail_in and avail_out are 32-bit: large buffers go in pieces.
            const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
            stream.avail_in = static_cast<uInt>(piece);
            if (produced == out.size()) {
                if (produced > max_size) throw std::length_error(fmt::format(kDecompressedTooLarge, max_size));
                out.resize(std::min(out.size() * 2, room_limit));
            }
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
            const uInt room = stream.avail_out;
            const int status = inflate(&stream, Z_NO_FLUSH);
            produced += room - stream.avail_out;
            consumed += piece - stream.avail_in;
            if (status == Z_STREAM_END) {
                if (consumed == data.size()) {
                    complete = true;
                    break;
                }
                if (inflateReset(&stream) != Z_OK) break;  // another member follows
            } else if (status == Z_BUF_ERROR) {
                if (stream.avail_out != 0) break;  // the input ended inside the stream
            } else if (status != Z_OK) {
                break;  // corrupt data
            }
        }
    } catch (...) {
        inflateEnd(&stream);
        throw;
    }
    inflateEnd(&stream);
    if (produced > max_size) throw std::length_error(fmt::format(kDecompressedTooLarge, max_size));
    if (!complete) return std::nullopt;
    out.resize(produced);
    return out;
}

}  // namespace libvek
