// The writing half of the clients' JSON layer: number and string forms, the chunked parallel
// writer for large request parts, and the compact and pretty serialisation of mutable documents.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::json::writer {

namespace {
// Turns numbers, strings and whole value trees into JSON text. The text_writer methods append to
// one growing buffer in which size_ marks the end of the written part, and finish hands that
// buffer over as a json_string. Large sequences go through write_chunked, which fills separate
// writers in parallel and joins their text. For a tree, write estimates the length, lets
// Serialiser walk the nodes recursively into one writer, then finishes it.
constexpr const char* kNonFiniteMessage = "write JSON error: nan or inf number is not allowed";
constexpr const char kHexDigits[] = "0123456789abcdef";
}  // namespace

void text_writer::grow(std::size_t n) {
    // Doubling keeps appends amortised O(1); the zero fill of resize is cheap next to formatting.
    buffer_.resize(std::max(buffer_.size() * 2, std::max<std::size_t>(size_ + n, 256)));
}

// Reserving only makes room, so size_ has to be advanced here after the copy.
void text_writer::put_raw(std::string_view text) {
    char* out = reserve(text.size());
    std::memcpy(out, text.data(), text.size());
    size_ += text.size();
}

void text_writer::put_string(std::string_view text) {
    // At most six bytes per input byte (\u00XX) and the two quotes.
    char* out = reserve(text.size() * 6 + 2);
    *out++ = '"';
    for (const char ch : text) {
        // Without the unsigned cast, a UTF-8 byte from 0x80 up could compare as negative and be
        // escaped; as it is, such bytes are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = ch;
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = kHexDigits[c >> 4];
                *out++ = kHexDigits[c & 15];
        }
    }
    *out++ = '"';
    commit(out);
}

// Nothing checks the room at out: the caller must have up to 20 characters free, and no
// terminating NUL is written.
char* text_writer::write_int(char* out, std::int64_t x) noexcept { return fmt::format_to(out, FMT_COMPILE("{}"), x); }

char* text_writer::write_uint(char* out, std::uint64_t x) noexcept { return fmt::format_to(out, FMT_COMPILE("{}"), x); }

// A whole number gets ".0" so that it reads back as a real, not an integer: 3 becomes 3.0, while
// 0.5 and 1e+20 already show a point or exponent and stay as they are. The check for nan and inf
// comes before anything is written.
char* text_writer::write_real(char* out, double x) {
    if (!std::isfinite(x)) throw write_error(kNonFiniteMessage);
    char* end = fmt::format_to(out, FMT_COMPILE("{}"), x);
    for (const char* p = out; p != end; ++p) {
        if (*p == '.' || *p == 'e') return end;
    }
    *end++ = '.';
    *end++ = '0';
    return end;
}

// The buffer is longer than the text while writing, so it is cut to size_ before it is moved out.
json_string text_writer::finish() && {
    buffer_.resize(size_);
    size_ = 0;
    return json_string(std::move(buffer_));
}

// The callback may run on several threads at once, each call with its own writer. No separators
// are added between parts, so the callback must write those itself. bytes_per_item only sets the
// starting capacity.
json_string write_chunked(std::uint64_t count, std::uint64_t chunk_count, std::size_t bytes_per_item,
                          const std::function<void(std::uint64_t, std::uint64_t, text_writer&)>& write) {
    if (count == 0) return json_string(std::string());
    auto parts = libvek::ParallelFor(std::uint64_t{0}, count, chunk_count, [&](std::uint64_t begin, std::uint64_t end) {
        text_writer part((end - begin) * bytes_per_item);
        write(begin, end, part);
        return part;
    });
    if (parts.size() == 1) return std::move(parts.front()).finish();
    std::vector<std::size_t> offsets(parts.size() + 1, 0);
    // Running sums give each part its start: sizes 5, 3 and 4 give offsets 0, 5, 8 and 12, the
    // last being the total length.
    for (std::size_t i = 0; i < parts.size(); ++i) offsets[i + 1] = offsets[i] + parts[i].size();
    std::string joined(offsets.back(), '\0');
    // The target ranges do not overlap, so the copies need no lock.
    libvek::ParallelFor(std::size_t{0}, parts.size(), parts.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) std::memcpy(joined.data() + offsets[i], parts[i].view().data(), parts[i].size());
    });
    return json_string(std::move(joined));
}

namespace {

class Serialiser {
public:
    Serialiser(text_writer& out, write_flag flags)
        : out_(out),
          pretty_(has_flag(flags, write_flag::pretty)),
          allow_inf_and_nan_(has_flag(flags, write_flag::allow_inf_and_nan)) {}

    void Write(const value& v, int depth) {
        std::visit([&](const auto& x) { WriteData(x, depth); }, v.data());
    }

private:
    void WriteData(std::nullptr_t, int) { out_.put_raw("null"); }
    void WriteData(bool b, int) { out_.put_raw(b ? "true" : "false"); }
    void WriteData(std::int64_t x, int) { out_.put_int(x); }
    void WriteData(std::uint64_t x, int) { out_.put_uint(x); }
    void WriteData(double x, int) {
        if (allow_inf_and_nan_ && !std::isfinite(x)) {
            // NaN is tested first because x > 0 is false for it, which would otherwise give
            // -Infinity.
            out_.put_raw(std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity");
            return;
        }
        out_.put_real(x);
    }
    void WriteData(const std::string& s, int) { out_.put_string(s); }
    // Raw text goes in verbatim, neither checked nor re-indented in pretty mode.
    void WriteData(const raw_json& raw, int) { out_.put_raw(raw.text.view()); }

    void WriteData(const array& elements, int depth) {
        out_.put('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i != 0) out_.put(',');
            NewLine(depth + 1);
            Write(elements[i], depth + 1);
        }
        // An empty array stays "[]" even in pretty mode.
        if (!elements.empty()) NewLine(depth);
        out_.put(']');
    }

    void WriteData(const object& members, int depth) {
        out_.put('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != 0) out_.put(',');
            NewLine(depth + 1);
            // Members keep their stored order, and a repeated key is written each time.
            out_.put_string(members[i].first);
            out_.put_raw(pretty_ ? ": " : ":");
            Write(members[i].second, depth + 1);
        }
        if (!members.empty()) NewLine(depth);
        out_.put('}');
    }

    void NewLine(int depth) {
        if (!pretty_) return;
        out_.put('\n');
        // Four blanks per level, so depth 2 indents by 8.
        const std::size_t blanks = 4 * static_cast<std::size_t>(depth);
        char* p = out_.reserve(blanks);
        std::memset(p, ' ', blanks);
        out_.commit(p + blanks);
    }

    text_writer& out_;
    bool pretty_;
    bool allow_inf_and_nan_;
};

// About the length of the compact text: request bodies are mostly large raw parts (term lists,
// matrices), which are then copied once into a buffer of the right size instead of growing one.
std::size_t EstimatedLength(const value& v) {
    constexpr std::size_t kPerNode = 32;
    return std::visit(
        [](const auto& x) -> std::size_t {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, raw_json>) {
                return x.text.size();
            } else if constexpr (std::is_same_v<X, std::string>) {
                return x.size() + 2;
            } else if constexpr (std::is_same_v<X, array>) {
                std::size_t n = 2;
                for (const value& e : x) n += EstimatedLength(e) + 1;
                return n;
            } else if constexpr (std::is_same_v<X, object>) {
                std::size_t n = 2;
                // The 4 covers two quotes, a colon and a comma: one key "a" with a 10-byte raw
                // value gives 2 + 1 + 4 + 10 = 17. Escapes and indentation are not counted.
                for (const auto& [key, member] : x) n += key.size() + 4 + EstimatedLength(member);
                return n;
            } else {
                return kPerNode;
            }
        },
        v.data());
}

}  // namespace

json_string write(const value& v, write_flag flags) {
    // A low estimate costs only a regrowth, never a wrong result.
    text_writer out(EstimatedLength(v) + 64);
    Serialiser(out, flags).Write(v, 0);
    return std::move(out).finish();
}

// Rejects nan and inf while the tree is being built, whatever flags it is later written with.
value finite_real(double x) {
    if (!std::isfinite(x)) throw write_error(kNonFiniteMessage);
    return value(x);
}

}  // namespace libvek::json::writer
