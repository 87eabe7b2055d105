// The dense and term-list forms of a polynomial, and the body copies into files.
#include "libvek/client/client_json.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "libvek/poly/term_range.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

namespace {

using libvek::json::writer::text_writer;

// One term "[c,i,j,...]" or "[i,j,...,c]", preceded by a comma unless it is the first of the list.
inline void PutTerm(text_writer& out, bool first, CoefficientPlace place, double coefficient, const IndexType* ids,
                    std::size_t count) {
    // Room for the longest possible term, since the writes below go through a bare pointer: two
    // brackets, count + 1 numbers, count commas between them and one leading comma. For two ids
    // that is 2 + 3 numbers + 3.
    char* p = out.reserve(2 + text_writer::max_number_length * (count + 1) + count + 1);
    if (!first) *p++ = ',';
    *p++ = '[';
    if (place == CoefficientPlace::First) p = text_writer::write_real(p, coefficient);
    for (std::size_t k = 0; k < count; ++k) {
        // With the coefficient in front, even the first id follows a number and needs a comma.
        if (k != 0 || place == CoefficientPlace::First) *p++ = ',';
        p = text_writer::write_uint(p, ids[k]);
    }
    if (place == CoefficientPlace::Last) {
        // A constant term has no ids, so it comes out as "[c]" for either place.
        if (count != 0) *p++ = ',';
        p = text_writer::write_real(p, coefficient);
    }
    *p++ = ']';
    out.commit(p);
}

}  // namespace

// Adds to what `dense` already holds and does not clear it first. A term of degree three or more
// throws in the middle of the walk, and the terms before it stay added.
void FillDenseMatrix(const Poly& poly, DenseObjective& dense) {
    poly.ForEachTerm([&](const Symbols& ids, double coefficient) {
        switch (ids.size()) {
            case 0: dense.constant += coefficient; break;
            case 1: dense.values[dense.Offset(ids[0], ids[0])] += coefficient; break;
            case 2: {
                // Both orders of a pair land in the same cell, with the smaller id as row: ids (5,
                // 2) and (2, 5) both add to (2, 5).
                const std::uint64_t i = std::min(ids[0], ids[1]);
                const std::uint64_t j = std::max(ids[0], ids[1]);
                dense.values[dense.Offset(i, j)] += coefficient;
                break;
            }
            default: throw std::invalid_argument(detail::kDenseDegreeTooHigh);
        }
    });
}

libvek::json::writer::raw_json PolyTermsJson(const Poly& poly, CoefficientPlace place) {
    const std::uint64_t count = poly.size();
    // The brackets below are written along with the first and last terms, which a polynomial
    // without terms does not have.
    if (count == 0) return {libvek::json::json_string(std::string("[]"))};
    // A quadratic term takes about 30 bytes.
    constexpr std::size_t kBytesPerTerm = 32;
    libvek::json::json_string body = libvek::json::writer::write_chunked(
        count, StandardChunkCount(count), kBytesPerTerm, [&](std::uint64_t begin, std::uint64_t end, text_writer& out) {
            // Each chunk writes only its own part of the list. The opening bracket belongs to the
            // chunk that starts at term 0 and the closing one to the chunk that ends at `count`.
            // As k counts over the whole polynomial, a chunk starting at term 50 begins with a
            // comma, which joins it to the chunk before.
            if (begin == 0) out.put('[');
            detail::ForEachTermIn(poly, begin, end, [&](std::uint64_t k, const IndexType* ids, std::size_t size, double c) {
                PutTerm(out, k == 0, place, c, ids, size);
            });
            if (end == count) out.put(']');
        });
    return {std::move(body)};
}

void WritePolyTerms(const Poly& poly, libvek::json::writer::value& object, std::string_view key, CoefficientPlace place) {
    object.add(std::string(key), PolyTermsJson(poly, place));
}

namespace detail {
namespace {
template <class Text>
void WriteFile(const std::filesystem::path& path, const Text& text) {
    try {
        std::ofstream file;
        // Set before opening, so that a failed open, write or close throws and ends up in the one
        // handler below.
        file.exceptions(std::ofstream::failbit | std::ofstream::badbit);
        file.open(path, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer. Left to the destructor, a failure in that last flush would
        // go unreported.
        file.close();
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error("Failed to write file to " + path.string());
    }
}
}  // namespace

}  // namespace detail

void WriteJsonFile(const std::filesystem::path& path, const libvek::json::json_string& text) { detail::WriteFile(path, text); }

void WriteTextFile(const std::filesystem::path& path, const std::string& text) { detail::WriteFile(path, text); }

namespace detail {

namespace {

// Appends the text to `out` with every byte sequence that is not UTF-8 replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view text) {
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The length of the sequence and the range of its second byte (which rules out overlong
        // forms, surrogates and code points beyond U+10FFFF).
        std::size_t length = 1;
        // These limits apply to the second byte only; later bytes may be anything from 0x80 to
        // 0xBF. After 0xE0, for instance, a second byte of 0x80 is refused as overlong, and after
        // 0xED one of 0xA0 is refused as a surrogate.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            out += text[i++];
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // A stray continuation byte or a lead that can't start a sequence is replaced on its
            // own, one U+FFFD per byte.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Stops at the first byte that doesn't fit or at the end of the text, leaving k as the
        // number of bytes that did fit, the lead included.
        for (; k < length && i + k < text.size(); ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) break;
        }
        if (k == length) {
            out.append(text.substr(i, length));
        } else {
            out += kReplacement;
        }
        // Skips only the bytes that fitted, so the offending byte is examined again as a possible
        // lead. E2 82 41 gives one U+FFFD for the first two bytes and then keeps the "A". k is at
        // least 1, so the loop always advances.
        i += k;
    }
}

// A runtime error whose message is shared by its copies rather than copied into each, as
// std::runtime_error would.
class SharedMessageError final : public std::runtime_error {
public:
    explicit SharedMessageError(std::string message)
        : std::runtime_error(std::string()), message_(std::make_shared<const std::string>(std::move(message))) {}
    // The base class holds an empty string, so the text can be had only through this override.
    const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;
};

}  // namespace

std::string ValidUtf8(std::string_view text) {
    std::string out;
    // Enough for valid text. A replacement takes three bytes and may stand for a single one, so
    // the string can still grow beyond this.
    out.reserve(text.size());
    AppendValidUtf8(out, text);
    return out;
}

void ThrowFailedToParseResponse(std::string_view body) {
    constexpr std::string_view kPrefix = "Failed to parse JSON response: ";
    // Breaks the build if the prefix here and the shared constant drift apart, so the message
    // keeps starting with the same words.
    static_assert(std::string_view(kFailedToParseResponse).substr(0, kPrefix.size()) == kPrefix);
    std::string message;
    message.reserve(kPrefix.size() + body.size());
    message.append(kPrefix);
    AppendValidUtf8(message, body);
    throw SharedMessageError(std::move(message));
}

}  // namespace detail
}  // namespace libvek
