// What the service clients share for their JSON bodies and files: reading an answer in one
// guarded step, the dense and term-list forms of a polynomial, copies of bodies into files, and
// the error of a model without variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// Durations of client settings and service answers: milliseconds held as a double.
using DurationMs = std::chrono::duration<double, std::milli>;

// A model that reaches a client's request writer without a variable it could send.
class TrivialModelError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

namespace detail {

inline constexpr const char* kFailedToParseResponse = "Failed to parse JSON response: {}";
inline constexpr const char* kDenseDegreeTooHigh = "the degree of the objective polynomial is too high to send as a dense matrix";

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, so that an error
// message quoting a service's answer stays text (Python builds its exception message from it).
std::string ValidUtf8(std::string_view text);

// Throws std::runtime_error "Failed to parse JSON response: {}" with the body as ValidUtf8 gives
// it; the message is built once, in its final size, and not copied again (an answer can be large).
[[noreturn]] void ThrowFailedToParseResponse(std::string_view body);

}  // namespace detail

// The guarded answer-reading step: parses `body` and returns read(root). Text that is not JSON,
// a value that does not convert and a required member that is missing all become
// std::runtime_error "Failed to parse JSON response: {}" with the body.
template <class F>
auto ReadJsonResponse(std::string_view body, F&& read) {
    try {
        return read(libvek::json::reader::read(body));
    } catch (const std::runtime_error&) {
        detail::ThrowFailedToParseResponse(body);
    } catch (const std::out_of_range&) {
        detail::ThrowFailedToParseResponse(body);
    }
}

// The same step for an answer parsed earlier; the message then quotes its compact text.
template <class F>
auto ReadJsonResponse(const libvek::json::reader::value& answer, F&& read) {
    try {
        return read(answer);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(fmt::format(detail::kFailedToParseResponse, answer.write()));
    } catch (const std::out_of_range&) {
        throw std::runtime_error(fmt::format(detail::kFailedToParseResponse, answer.write()));
    }
}

// The packed upper triangle (diagonal included) of a polynomial of degree at most 2 over the
// variables 0 to n - 1, row by row, and its constant. Element (r, c), r <= c, lies at
// r(2n - r + 1)/2 + (c - r). Every variable index of the polynomial is below `dimension`.
struct DenseObjective {
    std::uint64_t dimension = 0;
    double constant = 0.0;
    std::vector<double> values;

    // A zero record of size n.
    static DenseObjective Zero(std::uint64_t n) { return {n, 0.0, std::vector<double>(n * (n + 1) / 2, 0.0)}; }
    std::uint64_t Offset(std::uint64_t row, std::uint64_t column) const noexcept {
        return row * (2 * dimension - row + 1) / 2 + (column - row);
    }
};

// Adds every term of the polynomial into the record: the constant apart, a linear term on the
// diagonal, a quadratic term at (smaller index, larger index). A term of three or more variables
// throws std::invalid_argument (the terms before it stay added).
void FillDenseMatrix(const Poly& poly, DenseObjective& dense);

// Where a term's array of the term list holds the coefficient: before the variable indices
// ([c, i, j], the Velkor engine) or after them ([i, j, c], the Kestrane service).
enum class CoefficientPlace : std::uint8_t { First, Last };

// The term list of the polynomial in its own term order: one array per term, the coefficient as a
// real and the variable indices in ascending order ([c], [c, i], [c, i, j], ... with the
// coefficient first). Written in parallel chunks for large polynomials.
libvek::json::writer::raw_json PolyTermsJson(const Poly& poly, CoefficientPlace place = CoefficientPlace::First);

// Appends the term list under `key` to the object.
void WritePolyTerms(const Poly& poly, libvek::json::writer::value& object, std::string_view key,
                    CoefficientPlace place = CoefficientPlace::First);

// The file that a client attribute names: null when it is unset or holds the empty path.
inline const std::filesystem::path* FileToWrite(const std::optional<std::filesystem::path>& path) noexcept {
    return path && !path->empty() ? &*path : nullptr;
}

// Copy a body into a file (created or truncated), exactly; std::runtime_error
// "Failed to write file to {path}" when that fails.
void WriteJsonFile(const std::filesystem::path& path, const libvek::json::json_string& text);
void WriteTextFile(const std::filesystem::path& path, const std::string& text);

}  // namespace libvek
