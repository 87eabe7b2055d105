// Penalty generation for one constraint, the square kernel behind the squared penalties of linear
// left sides, and the parallel pass over many constraints.
#include "libvek/constraint/penalty.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/constraint/range.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek {
namespace detail {
namespace {

using Kind = Conditional::Kind;

bool Equals(double x, double y) noexcept { return NearlyEqual(x, y); }

// The variable terms of a linear polynomial, ascending by id, and its constant.
struct LinearTerms {
    std::vector<std::pair<IndexType, double>> terms;
    double constant = 0.0;
};

LinearTerms ReadLinearTerms(const Poly& g) {
    LinearTerms linear;
    linear.terms.reserve(g.size());
    g.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.empty()) {
            linear.constant += c;
        } else {
            linear.terms.emplace_back(ids[0], c);
        }
    });
    // The sparse form keeps its linear terms in id order already; a term map does not.
    if (!g.sparse_form) std::sort(linear.terms.begin(), linear.terms.end());
    return linear;
}

// s * (g + shift)^2 + t * (g + shift) for linear g, written straight into the sparse form: row i
// holds the pairs (i, j), j > i, with 2 s c_i c_j (and x_i^2 first for Integer and Real x_i);
// the no-variable row holds the linear terms (x_i^2 = x_i for Binary) and the constant (x_i^2 =
// 1 for Ising). Rows are filled in parallel blocks of about equal entry counts. The caller makes
// sure that no pair product falls into the zero band.
Poly SquareOfLinear(const std::shared_ptr<VariableAllocator>& allocator, const LinearTerms& g, double shift, double s,
                    double t) {
    const auto V = static_cast<IndexType>(allocator->VariableCount());
    const auto& terms = g.terms;
    const std::size_t m = terms.size();
    const double c0 = g.constant + shift;
    auto has_diagonal = [&](std::size_t k) {
        const VariableType type = allocator->records[terms[k].first].type;
        return type == VariableType::Integer || type == VariableType::Real;
    };

    QuadCsr form;
    form.no_variable = V;
    // Rows with entries: every variable but possibly the last (which has only its diagonal).
    std::vector<std::size_t> row_of;  // term index of each real row
    row_of.reserve(m);
    form.row_offsets.reserve(m + 2);
    form.row_offsets.push_back(0);
    std::uint64_t entries = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint64_t count = (m - 1 - k) + (has_diagonal(k) ? 1 : 0);
        if (count == 0) continue;
        row_of.push_back(k);
        form.row_variables.push_back(terms[k].first);
        entries += count;
        form.row_offsets.push_back(entries);
    }
    const std::size_t rows = row_of.size();
    form.column_variables.resize(entries + m + 1);
    form.values.resize(entries + m + 1);

    const std::uint64_t chunks = StandardChunkCount(entries);
    std::vector<std::size_t> bounds(chunks + 1, rows);
    bounds[0] = 0;
    for (std::uint64_t b = 1; b < chunks; ++b) {
        const std::uint64_t target = entries * b / chunks;
        bounds[b] = static_cast<std::size_t>(std::upper_bound(form.row_offsets.begin(), form.row_offsets.begin() + rows,
                                                              target) -
                                             form.row_offsets.begin()) -
                    1;
        bounds[b] = std::max(bounds[b], bounds[b - 1]);
    }
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            for (std::size_t r = bounds[b]; r < bounds[b + 1]; ++r) {
                const std::size_t k = row_of[r];
                std::uint64_t out = form.row_offsets[r];
                const double ck = terms[k].second;
                if (has_diagonal(k)) {
                    form.column_variables[out] = terms[k].first;
                    form.values[out++] = s * (ck * ck);
                }
                const double twice = s * (ck * 2);
                for (std::size_t j = k + 1; j < m; ++j) {
                    form.column_variables[out] = terms[j].first;
                    form.values[out++] = twice * terms[j].second;
                }
            }
        }
    });

    // The no-variable row: linear terms, then the constant.
    std::uint64_t out = entries;
    double constant = s * (c0 * c0) + t * c0;
    for (const auto& [id, c] : terms) {
        double value = s * ((c0 * 2) * c) + t * c;
        switch (allocator->records[id].type) {
            case VariableType::Binary:
                value += s * (c * c);
                break;
            case VariableType::Ising:
                constant += s * (c * c);
                break;
            default:
                break;
        }
        if (IsZeroCoefficient(value)) continue;
        form.column_variables[out] = id;
        form.values[out++] = value;
    }
    if (!IsZeroCoefficient(constant)) {
        form.column_variables[out] = V;
        form.values[out++] = constant;
    }
    form.column_variables.resize(out);
    form.values.resize(out);
    form.row_variables.push_back(V);
    form.row_offsets.push_back(out);

    Poly result;
    result.allocator = allocator;
    result.sparse_form = std::make_shared<QuadCsr>(std::move(form));
    return result;
}

// Whether a polynomial of m variable terms over g's allocator has enough pairs for the sparse
// form to pay (the rule of PolyBuilder), on an allocator that the sparse form can index.
bool SquareKernelPays(const Poly& g, std::uint64_t m) {
    if (!g.allocator) return false;
    const std::uint64_t V = g.allocator->VariableCount();
    if (V == 0 || V > MaxSparseVariables) return false;
    return m >= 2 && m * (m + 1) / 2 >= MinSparseTerms(V);
}

// Whether the kernel applies: a linear g for whose variable terms the kernel pays, and no pair
// product that could fall into the zero band.
bool FitsSquareKernel(const Poly& g, const LinearTerms& linear, double s) {
    if (!SquareKernelPays(g, linear.terms.size())) return false;
    double smallest = std::numeric_limits<double>::infinity();
    for (const auto& [id, c] : linear.terms) {
        if (!std::isfinite(c)) return false;
        smallest = std::min(smallest, std::abs(c));
    }
    // Twice the band: the rounding of 2 s c_i c_j cannot carry it across.
    return std::isfinite(s) && std::abs(2 * s) * smallest * smallest > 2 * ZeroTolerance;
}

PenaltyPlan Ready(Poly penalty) {
    PenaltyPlan plan;
    plan.penalty = std::move(penalty);
    return plan;
}

PenaltyPlan ShiftedSquare(double shift, double scale, double linear) {
    PenaltyPlan plan;
    plan.square.shift = shift;
    plan.square.scale = scale;
    plan.square.linear = linear;
    return plan;
}

PenaltyPlan ZeroPenalty() { return Ready(Poly()); }

// For a left side f with a new auxiliary variable n: (f - n)^2.
PenaltyPlan SquareWithAuxiliary(const Poly& f, VariableType type, double a, double b) {
    PenaltyPlan plan;
    plan.square.auxiliary = f.allocator->AddVariable(type, a, b);
    return plan;
}

bool AnyNonFiniteCoefficient(const Poly& p) {
    bool found = false;
    p.ForEachTerm([&](const Symbols&, double c) { found = found || !std::isfinite(c); });
    return found;
}

void WarnIntegerInfeasible(const Conditional& conditional) {
    Warn(fmt::format("infeasible constraint {}: The LHS always takes an integer value, but the constraint requires to "
                     "take a non-integer value. The penalty function will be 0",
                     conditional));
}

PenaltyPlan PlanPenaltyWithoutRange(const Constraint& constraint) {
    const Conditional& conditional = constraint.Condition();
    const Poly& f = conditional.Left();
    if (conditional.kind == Kind::EQ) return ShiftedSquare(-conditional.bound, 1.0, 0.0);
    // A NaN or infinite coefficient leaves the left side without a range: the penalty keeps it, and
    // the model conversion refuses it as it refuses every other one.
    if (AnyNonFiniteCoefficient(f)) return Ready(conditional.LeftAsGiven());
    if (!IsRelaxation(constraint.Formulation())) throw std::runtime_error(NoRangeMessage);
    Warn(InaccurateRelaxationWarning);
    switch (conditional.kind) {
        case Kind::LE:
        case Kind::LT:
            return Ready(conditional.LeftAsGiven());
        case Kind::GE:
        case Kind::GT:
            return Ready(-conditional.LeftAsGiven());
        default:
            return ShiftedSquare((conditional.bound + conditional.lower) * -0.5, 1.0, 0.0);
    }
}

}  // namespace

PenaltyPlan PlanPenalty(const Constraint& constraint) { return PlanPenalty(constraint, KnownVariableTypes{}); }

PenaltyPlan PlanPenalty(const Constraint& constraint, const KnownVariableTypes& known) {
    const Conditional& conditional = constraint.Condition();
    if (std::isnan(conditional.bound) || (conditional.kind == Kind::BW && std::isnan(conditional.lower)))
        throw std::invalid_argument(fmt::format(fmt::runtime(NanRightSideMessage), conditional));
    const auto& range = constraint.LeftMinMax();
    if (!range) return PlanPenaltyWithoutRange(constraint);
    const Poly& f = conditional.Left();
    const PenaltyFormulation formulation = constraint.Formulation();
    double min = range->first;
    double max = range->second;
    const double v = conditional.bound;
    const double l = conditional.lower;

    // The target interval [a, b] of values in [min, max] that satisfy the relation, unless the
    // relation holds everywhere or nowhere.
    double a = 0.0;
    double b = 0.0;
    switch (conditional.kind) {
        case Kind::EQ:
            if ((Equals(v, min) && Equals(v, max)) || v < min || v > max) return ZeroPenalty();
            a = b = v;
            break;
        case Kind::LE:
            if (v >= max || v < min) return ZeroPenalty();
            a = min;
            b = v;
            break;
        case Kind::GE:
            if (v <= min || v > max) return ZeroPenalty();
            a = v;
            b = max;
            break;
        case Kind::LT:
            if (v > max || v <= min) return ZeroPenalty();
            a = min;
            b = v - ZeroTolerance;
            break;
        case Kind::GT:
            if (v < min || v >= max) return ZeroPenalty();
            a = v + ZeroTolerance;
            b = max;
            break;
        case Kind::BW:
            if ((l <= min && v >= max) || l > max || v < min) return ZeroPenalty();
            a = std::max(min, l);
            b = std::min(max, v);
            break;
    }
    if (std::isnan(min) || std::isnan(max)) throw std::invalid_argument(NanRangeMessage);

    // Integer-valued left sides get integer targets; the strict relations keep exactly the
    // integers that the satisfaction test accepts.
    bool integral = false;
    if (formulation == PenaltyFormulation::Default || formulation == PenaltyFormulation::IntegerVariable) {
        const DegreeProfile degrees = f.allocator.get() == known.allocator && known.count != 0 && !f.sparse_form
                                          ? TermMapDegreeByVariableType(f, known.count, known.type)
                                          : DegreeByVariableType(f);
        integral = HasIntegerCoefficients(f) && degrees[static_cast<std::size_t>(VariableType::Real)] == 0;
        auto round_target = [&] {
            a = std::ceil(a - ZeroTolerance);
            b = std::floor(b + ZeroTolerance);
            if (conditional.kind == Kind::LT) b = std::ceil(v - ZeroTolerance) - 1;
            if (conditional.kind == Kind::GT) a = std::floor(v + ZeroTolerance) + 1;
        };
        if (integral) {
            round_target();
            min = std::ceil(min - ZeroTolerance);
            max = std::floor(max + ZeroTolerance);
            if (a > b + ZeroTolerance) {
                WarnIntegerInfeasible(conditional);
                return ZeroPenalty();
            }
        } else if (formulation == PenaltyFormulation::IntegerVariable) {
            round_target();
            if (a > b + ZeroTolerance) {
                Warn(NarrowRangeWarning);
                return Ready(Poly(0.0));
            }
        }
    }

    if (Equals(a, b)) {
        if (Equals(a, min)) {
            Poly penalty = f;
            penalty += -min;
            return Ready(std::move(penalty));
        }
        if (Equals(b, max)) {
            Poly penalty = -f;
            penalty += max;
            return Ready(std::move(penalty));
        }
        return ShiftedSquare(-a, 1.0, 0.0);
    }

    if (IsRelaxation(formulation)) {
        if (!std::isfinite(a) || !std::isfinite(b)) return PlanPenaltyWithoutRange(constraint);
        const bool linear_form = formulation == PenaltyFormulation::LinearRelaxation ||
                                 (formulation == PenaltyFormulation::Relaxation && !conditional.IsLinear());
        if (linear_form) {
            if (Equals(a, min)) {
                Poly penalty = f;
                penalty += -a;
                return Ready(penalty / (b - a));
            }
            if (Equals(b, max)) {
                Poly penalty = -f;
                penalty += b;
                return Ready(penalty / (b - a));
            }
            if (formulation == PenaltyFormulation::LinearRelaxation) Warn(LinearRelaxationRefusedWarning);
        }
        const double centre = 0.5 * a + 0.5 * b;
        return ShiftedSquare(-centre, 1.0 / (((b - a) * (b - a)) * 0.25), 0.0);
    }

    if (formulation == PenaltyFormulation::IntegerVariable && !integral) Warn(RealCoefficientsWarning);
    if (integral || formulation == PenaltyFormulation::IntegerVariable) {
        // (f - a)(f - b) / 2 with b = a + 1 is ((f - a)^2 - (f - a)) / 2.
        if (Equals(b - a, 1.0)) return ShiftedSquare(-a, 0.5, -0.5);
        return SquareWithAuxiliary(f, VariableType::Integer, a, b);
    }
    return SquareWithAuxiliary(f, VariableType::Real, a, b);
}

Poly BuildPenalty(const Constraint& constraint, PenaltyPlan&& plan) {
    if (plan.penalty) return std::move(*plan.penalty);
    return ExpandSquarePenalty(constraint.Condition().Left(), plan.square);
}

Poly ExpandSquarePenalty(const Poly& f, const SquarePenalty& square) {
    if (!square.auxiliary) return ScaledShiftedSquare(f, square.shift, square.scale, square.linear);
    Poly g = f;
    g += -Poly(f.allocator, Symbols::One(*square.auxiliary));
    return ScaledShiftedSquare(g, square.shift, square.scale, square.linear);
}

SquareTermCount CountSquareTerms(const Poly& f, const SquarePenalty& square, double factor) {
    SquareTermCount count;
    // A left side held compactly (in_term_order) counts as the term map it stands for.
    if (!f.allocator || (f.sparse_form && !f.sparse_form->in_term_order) || !IsLinear(f)) return count;
    std::uint64_t m = square.auxiliary ? 1 : 0;
    double smallest = square.auxiliary ? 1.0 : std::numeric_limits<double>::infinity();
    bool finite = true;
    f.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.empty()) return;
        ++m;
        finite = finite && std::isfinite(c);
        smallest = std::min(smallest, std::abs(c));
    });
    // Neither the kernel (FitsSquareKernel) nor the builder of Square, whose operand holds the
    // constant too, takes the sparse form for these: the square is a term map.
    if ((m + 1) * (m + 2) / 2 >= MinSparseTerms(f.allocator->VariableCount())) return count;
    count.small_linear = true;
    const std::uint64_t pairs = m < 2 ? 0 : m * (m - 1) / 2;
    // Pairs, the linear terms, the squares of Integer and Real variables, the constant.
    count.most = pairs + 2 * m + 1;
    // Every pair stays when no product on the way (c_i c_j, then scaled, then weighted) can fall
    // into the zero band; twice the band, as in FitsSquareKernel, so that rounding cannot carry one.
    const double product = smallest * smallest;
    const double least = std::min({product, std::abs(square.scale) * product, std::abs(square.scale * factor) * product});
    if (finite && std::isfinite(std::abs(square.scale * factor) * product) && least > 2 * ZeroTolerance)
        count.least = pairs;
    return count;
}

namespace {

// The most terms of a left side whose square SquareOfShifted makes from a copy of its terms on the
// stack, and so WriteShortBinarySquare from a copy of its own.
constexpr std::size_t ShortSquareTerms = 16;

// The terms SquareOfShifted squares: f's in map order with the shift merged in as the term map
// merges it (a constant term takes it, and is erased, the last term moving into its place, where
// the sum is in the zero band; else it comes last).
struct ShiftedOperand {
    std::array<IndexType, ShortSquareTerms + 1> ids;
    std::array<double, ShortSquareTerms + 1> coefficients;
    std::size_t size = 0;
    std::size_t constant = 0;  // the place of the term without variables; `size` when none
};

void ReadShiftedOperand(const Poly& f, double shift, ShiftedOperand& t) {
    bool has_constant = false;
    for (const auto& [key, c] : f.terms) {
        if (key.empty()) {
            t.constant = t.size;
            has_constant = true;
        }
        t.ids[t.size] = key.empty() ? 0 : key[0];
        t.coefficients[t.size++] = c;
    }
    if (!has_constant) t.constant = t.size;
    if (IsZeroCoefficient(shift)) return;
    if (!has_constant) {
        t.ids[t.size] = 0;
        t.coefficients[t.size++] = shift;
        return;
    }
    if (const double sum = t.coefficients[t.constant] + shift; !IsZeroCoefficient(sum)) {
        t.coefficients[t.constant] = sum;
        return;
    }
    --t.size;
    t.ids[t.constant] = t.ids[t.size];
    t.coefficients[t.constant] = t.coefficients[t.size];
    t.constant = t.size;
}

// The size of the operand SquareOfShifted squares, read off f without a copy.
std::size_t ShiftedOperandSize(const Poly& f, double shift) {
    std::size_t n = f.terms.size();
    if (IsZeroCoefficient(shift)) return n;
    const auto constant = std::find_if(f.terms.begin(), f.terms.end(), [](const Term& term) { return term.first.empty(); });
    if (constant == f.terms.end()) return n + 1;
    return IsZeroCoefficient(constant->second + shift) ? n - 1 : n;
}

}  // namespace

bool WritesShortBinarySquare(const Poly& f, const SquarePenalty& square) {
    if (square.auxiliary || square.scale != 1.0 || square.linear != 0.0 || !f.allocator || f.sparse_form ||
        f.size() >= ShortSquareTerms || f.Degree() > 1 || PolyTraceEnabled())
        return false;
    // ScaledShiftedSquare's kernel, and Square's builder where the square is no term map, go
    // their own ways.
    if (SquareKernelPays(f, f.size())) return false;
    const std::uint64_t n = ShiftedOperandSize(f, square.shift);
    return BuilderUsesTermMap(f.allocator.get(), n * (n + 1) / 2);
}

std::size_t ShortBinarySquareRoom(const Poly& f) noexcept {
    // SquareLinearRows writes at most one term a row and later column of its operand (f's terms
    // and the shift).
    const std::size_t n = f.size() + 1;
    return n * (n + 1) / 2;
}

std::size_t WriteShortBinarySquare(const Poly& f, const SquarePenalty& square, SquareTerm* out) {
    // SquareLinearRows on an empty map, step by step: a row's x_i^2 (x_i for a Binary x_i) and its
    // product with the constant merge into x_i's term, the constant's row into the constant and
    // the linear terms; products of two variables are new keys, appended unless in the zero band.
    // A merge skips a coefficient in the zero band and erases a term whose sum falls into it, the
    // last term moving into its place, as the map does.
    ShiftedOperand t;
    ReadShiftedOperand(f, square.shift, t);
    const std::size_t n = t.size;
    std::size_t size = 0;
    // 1 + the place of the term of t[k]'s variable, or of the constant for k = n; 0 while none.
    std::array<std::uint32_t, ShortSquareTerms + 2> at{};
    // The k whose term a linear term or the constant is (erasures are rare: found by a search).
    auto owner_of = [&](const SquareTerm& term) -> std::size_t {
        if (term.size == 0) return n;
        std::size_t k = 0;
        while (t.ids[k] != term.ids[0] || k == t.constant) ++k;
        return k;
    };
    auto merge = [&](std::size_t k, double c) __attribute__((always_inline)) {
        if (IsZeroCoefficient(c)) return;
        std::uint32_t& held = at[k];
        if (held == 0) {
            out[size] = SquareTerm{{k == n ? 0 : t.ids[k], 0}, k == n ? 0u : 1u, c};
            held = static_cast<std::uint32_t>(++size);
        } else if (!IsZeroCoefficient(out[held - 1].value + c)) {
            out[held - 1].value += c;
        } else {
            // Erased: the last term moves into its place (onto itself when it is the last).
            const std::size_t place = std::exchange(held, 0) - 1;
            out[place] = out[--size];
            if (place != size && out[place].size < 2) at[owner_of(out[place])] = static_cast<std::uint32_t>(place + 1);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double ci = t.coefficients[i];
        const double twice = ci * 2;
        if (i == t.constant) {
            merge(n, ci * ci);
            for (std::size_t j = i + 1; j < n; ++j) merge(j, twice * t.coefficients[j]);
            continue;
        }
        const IndexType u = t.ids[i];
        merge(i, ci * ci);
        auto append_pairs = [&](std::size_t first, std::size_t last) __attribute__((always_inline)) {
            for (std::size_t j = first; j < last; ++j) {
                const double c = twice * t.coefficients[j];
                if (IsZeroCoefficient(c)) continue;
                const IndexType v = t.ids[j];
                out[size++] = SquareTerm{{std::min(u, v), std::max(u, v)}, 2u, c};
            }
        };
        if (t.constant > i && t.constant < n) {
            append_pairs(i + 1, t.constant);
            merge(i, twice * t.coefficients[t.constant]);
            append_pairs(t.constant + 1, n);
        } else {
            append_pairs(i + 1, n);
        }
    }
    return size;
}

bool HasIntegerCoefficients(const Poly& p) noexcept {
    auto integral = [](double c) {
        const double k = std::floor(c);
        return c <= k + ZeroTolerance || k + 1 <= c + ZeroTolerance;
    };
    if (p.sparse_form) return std::all_of(p.sparse_form->values.begin(), p.sparse_form->values.end(), integral);
    return std::all_of(p.terms.begin(), p.terms.end(), [&](const Term& term) { return integral(term.second); });
}

Poly NewAuxiliaryVariable(const Poly& f, VariableType type, double lower, double upper) {
    const IndexType id = f.allocator->AddVariable(type, lower, upper);
    return Poly(f.allocator, Symbols::One(id));
}

Poly ScaledShiftedSquare(const Poly& g, double shift, double scale, double linear) {
    // The terms are read only where the kernel could pay for all of them: a constraint's short
    // left side, one of thousands, goes to the term map with no list of its terms made and sorted.
    if (SquareKernelPays(g, g.size()) && IsLinear(g)) {
        const LinearTerms terms = ReadLinearTerms(g);
        if (FitsSquareKernel(g, terms, scale)) return SquareOfLinear(g.allocator, terms, shift, scale, linear);
    }
    // One named result on every path below, which the caller's place then holds from the start.
    Poly h;
    if (linear != 0.0) {
        h = g;
        h += shift;
    }
    Poly result = linear == 0.0 ? SquareOfShifted(g, shift) : Square(h);
    if (scale != 1.0) result *= scale;
    if (linear != 0.0) {
        h *= linear;
        result += h;
    }
    return result;
}

Poly GeneratePenaltyWithoutRange(const Constraint& constraint) {
    return BuildPenalty(constraint, PlanPenaltyWithoutRange(constraint));
}

Poly GeneratePenalty(const Constraint& constraint) { return BuildPenalty(constraint, PlanPenalty(constraint)); }

}  // namespace detail

namespace {

// Bounds of chunks of about equal work (the squared left-side term counts): about one chunk per
// 4096 from a total of 4097 on.
std::vector<std::size_t> PenaltyChunkBounds(std::span<const Constraint* const> constraints) {
    std::vector<std::uint64_t> work(constraints.size() + 1, 0);
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        const std::uint64_t terms = constraints[k]->Condition().LeftTerms().size();
        work[k + 1] = work[k] + terms * terms;
    }
    const std::uint64_t total = work.back();
    const std::uint64_t threads = detail::UsableThreads();
    const std::uint64_t chunks =
        threads >= 2 && total >= 4097 ? std::min<std::uint64_t>({threads, total >> 12, 16}) : 1;
    return WorkBalancedBounds(work, chunks);
}

// The distinct constraints of a list, in the order of first appearance.
std::vector<const Constraint*> DistinctConstraints(std::span<const std::shared_ptr<Constraint>> constraints) {
    std::vector<const Constraint*> distinct;
    distinct.reserve(constraints.size());
    boost::unordered_flat_set<const Constraint*> seen;
    seen.reserve(constraints.size());
    for (const auto& constraint : constraints)
        if (seen.insert(constraint.get()).second) distinct.push_back(constraint.get());
    return distinct;
}

// Plans, in order on this thread, the penalty of each constraint k with plan_it(k), until one
// planning fails: returns that failure's index (the size when none failed) and the failure.
template <class PlanIt>
std::pair<std::size_t, std::exception_ptr> PlanInOrder(std::span<const Constraint* const> constraints,
                                                      std::vector<std::optional<detail::PenaltyPlan>>& plans,
                                                      PlanIt plan_it) {
    plans.resize(constraints.size());
    // The variables of a model's left sides come first in their allocator, most often of one type:
    // their records are not read for each left side.
    detail::KnownVariableTypes known;
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        if (!plan_it(k)) continue;
        if (known.allocator == nullptr) {
            if (const VariableAllocator* allocator = constraints[k]->Condition().LeftAllocator().get();
                allocator != nullptr && !allocator->records.empty()) {
                known = {allocator, allocator->UniformPrefix(), allocator->records[0].type};
            }
        }
        try {
            plans[k] = detail::PlanPenalty(*constraints[k], known);
        } catch (...) {
            return {k, std::current_exception()};
        }
    }
    return {constraints.size(), nullptr};
}

// Caches a planned penalty: a square of a short linear left side only as its plan when `compact`
// (its terms are made when read), every other one with its terms.
void KeepPlanned(const Constraint& constraint, detail::PenaltyPlan&& plan, bool compact) {
    if (plan.penalty) {
        constraint.KeepPenalty(std::move(*plan.penalty));
        return;
    }
    const Poly& f = constraint.Condition().Left();
    if (compact && detail::CountSquareTerms(f, plan.square, 1.0).small_linear) {
        constraint.KeepSquarePenalty(plan.square);
        return;
    }
    constraint.KeepPenalty(detail::ExpandSquarePenalty(f, plan.square), plan.square);
}

// Caches the penalty of every planned constraint (as KeepPlanned does), then calls then(k) for
// every k, on the worker pool.
template <class Then>
void BuildPlanned(std::span<const Constraint* const> constraints, std::vector<std::optional<detail::PenaltyPlan>>& plans,
                  bool compact, Then then) {
    const std::vector<std::size_t> bounds = PenaltyChunkBounds(constraints);
    const std::size_t chunks = bounds.size() - 1;
    ParallelFor<std::size_t>(0, chunks, chunks, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = bounds[first]; k < bounds[last]; ++k) {
            if (plans[k]) KeepPlanned(*constraints[k], std::move(*plans[k]), compact);
            then(k);
        }
    });
}

// Calls fill(constraint) for each distinct constraint on the worker pool, once those whose penalty
// may append a variable have been planned in order on this thread: the allocator stays out of the
// parallel pass and auxiliary ids follow the constraint order.
template <class Fill>
void FillPenaltyCaches(std::span<const std::shared_ptr<Constraint>> constraints, bool compact, Fill fill) {
    const std::vector<const Constraint*> distinct = DistinctConstraints(constraints);
    std::vector<std::optional<detail::PenaltyPlan>> plans;
    const auto [failed, failure] =
        PlanInOrder(distinct, plans, [&](std::size_t k) { return distinct[k]->MayIssueAuxiliaryVariable(); });
    // A failed planning: the penalties planned before it are kept, nothing else is generated.
    BuildPlanned(distinct, plans, compact, [&](std::size_t k) {
        if (!failure) fill(*distinct[k]);
    });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void GenerateWeightedPenalties(std::span<const std::shared_ptr<Constraint>> constraints) {
    FillPenaltyCaches(constraints, false, [](const Constraint& constraint) { constraint.WeightedPenalty(); });
}

void GeneratePenalties(std::span<const std::shared_ptr<Constraint>> constraints) {
    FillPenaltyCaches(constraints, false, [](const Constraint& constraint) { constraint.PenaltyTerms(); });
}

void PlanPenalties(std::span<const std::shared_ptr<Constraint>> constraints) {
    FillPenaltyCaches(constraints, true, [](const Constraint& constraint) {
        if (!constraint.HasPenalty()) KeepPlanned(constraint, detail::PlanPenalty(constraint), true);
    });
}

PenaltyFailure PreparePenalties(std::span<const Constraint* const> constraints) {
    std::vector<std::optional<detail::PenaltyPlan>> plans;
    boost::unordered_flat_set<const Constraint*> seen;
    seen.reserve(constraints.size());
    auto [failed, failure] = PlanInOrder(constraints, plans, [&](std::size_t k) {
        return seen.insert(constraints[k]).second && !constraints[k]->HasPenalty();
    });
    BuildPlanned(constraints, plans, true, [](std::size_t) {});
    return {failed, std::move(failure)};
}

}  // namespace libvek
