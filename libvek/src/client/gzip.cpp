// Parallel gzip: independent deflate streams per chunk, joined into one gzip member.
#include "libvek/client/gzip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include <zlib.h>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

namespace {

// Below this a body is deflated on the calling thread; above it, in chunks of at least this size.
constexpr std::size_t kMinChunk = std::size_t{1} << 20;

struct DeflatedChunk {
    std::string data;
    std::uint32_t crc = 0;
    std::size_t length = 0;
};

// Raw deflate of one chunk: a sync flush ends every chunk but the last, which finishes the stream.
DeflatedChunk DeflateChunk(std::string_view input, bool last) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    DeflatedChunk chunk;
    chunk.length = input.size();
    chunk.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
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

}  // namespace

std::string GzipCompress(std::string_view data) {
    // deflateBound and avail_in are limited to 32 bits, which also bounds a chunk.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    const std::size_t threads = std::max<std::uint64_t>(UsableThreads(), 1);
    std::size_t chunk_count = std::max<std::size_t>(1, std::min(threads, data.size() / kMinChunk));
    chunk_count = std::max(chunk_count, (data.size() + kMaxChunk - 1) / kMaxChunk);
    const std::size_t chunk_size = chunk_count == 0 ? 0 : (data.size() + chunk_count - 1) / chunk_count;

    std::vector<DeflatedChunk> chunks(chunk_count);
    ParallelFor(std::size_t{0}, chunk_count, chunk_count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t first = std::min(data.size(), i * chunk_size);
            const std::size_t last = std::min(data.size(), first + chunk_size);
            chunks[i] = DeflateChunk(data.substr(first, last - first), i + 1 == chunk_count);
        }
    });

    std::size_t total = 18;
    for (const DeflatedChunk& c : chunks) total += c.data.size();
    std::string out;
    out.reserve(total);
    // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::uint32_t crc = 0;
    for (const DeflatedChunk& c : chunks) {
        out.append(c.data);
        crc = static_cast<std::uint32_t>(crc32_combine(crc, c.crc, static_cast<z_off_t>(c.length)));
    }
    PutLittleEndian32(out, crc);
    PutLittleEndian32(out, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
    return out;
}

std::optional<std::string> GzipDecompress(std::string_view data) {
    z_stream stream{};
    // 16 + 15: gzip wrapper, largest window.
    if (inflateInit2(&stream, 16 + 15) != Z_OK) throw std::bad_alloc();
    std::string out;
    out.resize(std::max<std::size_t>(data.size() * 4, 4096));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    bool complete = false;
    for (;;) {
        // avail_in and avail_out are 32-bit: large buffers go in pieces.
        const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
        stream.avail_in = static_cast<uInt>(piece);
        if (produced == out.size()) out.resize(out.size() * 2);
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
    inflateEnd(&stream);
    if (!complete) return std::nullopt;
    out.resize(produced);
    return out;
}

}  // namespace libvek::detail
