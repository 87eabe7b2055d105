// The request body of the Hitachi client: the checks of a polynomial, the parameter part and the
// "model" array of coefficients on grid cells, with the coefficient rules of each machine type.
#include <cmath>
#include <stdexcept>

#include "libvek/client/client_json.hpp"
#include "libvek/client/hitachi/client.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

namespace {

using yyjson::writer::text_writer;

// A polynomial the machine takes: Ising variables only, in terms of at most two of them.
void CheckIsingQuadratic(const Poly& poly) {
    const DegreeProfile degrees = detail::DegreeByVariableType(poly);
    for (const VariableType type : {VariableType::Binary, VariableType::Integer, VariableType::Real}) {
        if (degrees[static_cast<std::size_t>(type)] > 0) throw std::invalid_argument(detail::kHitachiDegreeTooHigh);
    }
    if (degrees[static_cast<std::size_t>(VariableType::Ising)] > 2) throw std::invalid_argument(detail::kHitachiDegreeTooHigh);
}

void PutCell(text_writer& out, IndexType id, std::uint32_t side) {
    out.put_uint(id % side);
    out.put(',');
    out.put_uint(id / side);
    out.put(',');
}

}  // namespace

namespace detail {

double RoundHitachiCoefficient(std::int32_t type, double coefficient) {
    const double floor = std::floor(coefficient);
    if (coefficient <= floor + 1e-10 || coefficient + 1e-10 >= floor + 1) return std::round(coefficient);
    Warn(fmt::format(kHitachiCoefficientNotInteger, type));
    return coefficient >= 0 ? std::ceil(coefficient) : std::floor(coefficient);
}

void WriteHitachiModel(yyjson::writer::value& root, std::int32_t type, const Poly& poly) {
    const HitachiMachine& machine = HitachiMachineOf(type);
    const std::uint64_t cells = std::uint64_t{machine.side} * machine.side;
    // The array is written as text in one pass: a request can hold millions of entries.
    text_writer out(poly.size() * 40 + 2);
    out.put('[');
    bool first = true;
    poly.ForEachTerm([&](const Symbols& ids, double coefficient) {
        if (ids.size() == 0) return;
        if (ids.size() > 2) throw std::invalid_argument(kHitachiDegreeTooHigh);
        for (const IndexType id : ids) {
            if (id >= cells) throw std::invalid_argument(fmt::format(kHitachiTooManyVariables, type));
        }
        const double written = machine.integral ? RoundHitachiCoefficient(type, coefficient) : coefficient;
        if (written < machine.lower || written > machine.upper) {
            throw std::invalid_argument(fmt::format(kHitachiCoefficientOutOfRange, type));
        }
        if (!first) out.put(',');
        first = false;
        out.put('[');
        PutCell(out, ids.front(), machine.side);
        PutCell(out, ids.back(), machine.side);
        out.put_real(written);
        out.put(']');
    });
    out.put(']');
    root.add("model", yyjson::writer::raw_json{std::move(out).finish()});
}

}  // namespace detail

yyjson::writer::document HitachiClient::MakeRequest(const Poly& poly, bool skip_checks) const {
    if (!skip_checks) {
        if (poly.IsConstant()) throw TrivialModelError(detail::kHitachiNoVariables);
        CheckIsingQuadratic(poly);
    }
    yyjson::writer::document request;
    request.root = ToJson(parameters);
    const auto type = static_cast<std::int32_t>(parameters.type.Get());
    detail::WriteHitachiModel(request.root, type, poly);
    return request;
}

}  // namespace libvek
