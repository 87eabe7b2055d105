// The QPLIB text bodies of the SQBM+ client, in the service's own dialect: one header line per
// count ("{count} # {what}"), 1-based indices, quadratic coefficients doubled, terms of three and
// four variables (PUBO mode) multiplied by 6 and 24, and numbers with 16 significant digits.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libvek/client/client_json.hpp"
#include "libvek/client/toshiba/request.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/term_range.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/solve/solve_support.hpp"

namespace libvek::detail {

namespace {

constexpr const char* kPuboDegreeTooHigh =
    "the degree of the penalty polynomial is too high to solve; A quartic polynomial is required in pubo solver API";
constexpr const char* kQplibDegreeTooHigh =
    "the degree of the penalty polynomial is too high to solve; A quadratic polynomial is required in qplib solver API";
constexpr const char* kVariableCountOutOfRange = "The number of variables must be in [2, 10,000,000]";
constexpr const char* kUnsupportedVariableType =
    "Toshiba SQBM+ Qplib format can handle binary and continuous (real) variables only";
constexpr const char* kNoQuadraticTerms =
    "Cannot send requests with no quadratic terms in the QPLIB format; an auxiliary zero-coefficient quadratic term added";
constexpr const char* kNoPuboTerms =
    "Cannot send requests with no PUBO terms in the QPLIB format; an auxiliary zero-coefficient quartic term added";

constexpr std::uint64_t kMinVariables = 2;
constexpr std::uint64_t kMaxVariables = 10000000;
// These finite extremes mean "no limit" for a row side or a variable bound. They are also written
// as the file's default values, so an open side and an unlisted bound read the same.
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kLargest = std::numeric_limits<double>::max();

// A row states lhs <= sum of entries <= rhs and starts open on both sides; MakeQplibRow then
// narrows the sides that the relation sets. The ids in entries are 0-based until they are written.
struct QplibRow {
    double lhs = kLowest;
    double rhs = kLargest;
    std::vector<std::pair<IndexType, double>> entries;
};

// Each constraint that Split keeps ends up in one of the two: as a row, or weighted into the
// penalty that joins the objective. In PUBO mode rows stays empty.
struct SplitConstraints {
    std::vector<QplibRow> rows;
    Poly penalty;
};

// --- the text ---------------------------------------------------------------------------------

// A coefficient, side or bound: 16 significant digits, as printf's "%.16g".
struct Real {
    // The wrapper selects the right overload of Append. A bare double would convert to char and be
    // written as a single character.
    double x;
};

void Append(std::string& out, std::string_view text) { out.append(text); }
void Append(std::string& out, char c) { out.push_back(c); }
// This overload takes counts and indices, which must be unsigned: a signed int would convert to
// char instead. A 64-bit number has at most 20 digits, so the buffer suffices.
template <std::unsigned_integral T>
void Append(std::string& out, T x) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
}
void Append(std::string& out, Real r) {
    // The longest text at 16 digits, with sign, point and a three-digit exponent, has 23
    // characters.
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, r.x, std::chars_format::general, 16).ptr);
}

// One line: the parts one after another, then a line feed.
template <class... Parts>
void Line(std::string& out, const Parts&... parts) {
    (Append(out, parts), ...);
    out.push_back('\n');
}

// The value that a number's text reads back as.
double ReadBack(double x) {
    // The format must match the one in Append for Real, or StrictInText would test a text other
    // than the one written.
    char buffer[32];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 16).ptr;
    // from_chars leaves its target untouched when it fails, so x itself is returned then.
    double shown = x;
    std::from_chars(buffer, end, shown);
    return shown;
}

// A strict side keeps its margin in the text too: where 16 digits would round it onto the bound
// (or past it), the side moves away from the bound until its text lies strictly beyond it.
double StrictInText(double side, double bound, bool below) {
    // For a relation "> 1e16" the side arrives as 1e16 + 2, whose 16 digits read as 1e16 again. So
    // does 1e16 + 4. At 1e16 + 6 the text becomes 1.000000000000001e+16, which lies above the
    // bound, and the loop stops.
    const double away = below ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // The step limit ends the loop where no number can qualify, such as a side below minus
    // infinity.
    for (int step = 0; step < 64; ++step) {
        const double shown = ReadBack(side);
        if (below ? shown < bound : shown > bound) break;
        side = std::nextafter(side, away);
    }
    return side;
}

// The term lines of the objective, written on the pool: each chunk of terms writes its own lines
// of each section, and the chunks' texts join in order.
struct TermLines {
    // The sections stand apart in the file, so each has its own text. The counts are kept beside
    // them because a section's count line precedes its lines.
    std::string quadratic;
    std::string cubic;
    std::string quartic;
    std::string linear;
    std::uint64_t quadratic_count = 0;
    std::uint64_t cubic_count = 0;
    std::uint64_t quartic_count = 0;
    std::uint64_t linear_count = 0;
};

std::vector<TermLines> WriteTermLines(const Poly& p) {
    const std::uint64_t count = p.size();
    // A quadratic line takes about 40 bytes.
    constexpr std::size_t kBytesPerTerm = 40;
    return ParallelFor(std::uint64_t{0}, count, StandardChunkCount(count), [&](std::uint64_t begin, std::uint64_t end) {
        TermLines lines;
        // Only the quadratic text is reserved ahead, for the case that all terms of the chunk are
        // quadratic; the other texts grow as needed.
        lines.quadratic.reserve((end - begin) * kBytesPerTerm);
        ForEachTermIn(p, begin, end, [&](std::uint64_t, const IndexType* ids, std::size_t size, double c) {
            // Ids are printed from last to first. As the last id of a term is its largest, the
            // larger index leads, which places quadratic terms in the lower triangle.
            switch (size) {
                case 1:
                    Line(lines.linear, ids[0] + 1, ' ', Real{c});
                    ++lines.linear_count;
                    break;
                case 2:
                    // A term 3 * x0 * x2 becomes "3 1 6". The doubling matches the QPLIB
                    // objective, which takes half of x'Qx with a symmetric Q.
                    Line(lines.quadratic, ids[1] + 1, ' ', ids[0] + 1, ' ', Real{2 * c});
                    ++lines.quadratic_count;
                    break;
                case 3:
                    // The factor 6 is the number of orderings of three distinct variables, as 24
                    // is for four. A term 0.5 * x0 * x1 * x2 becomes "3 2 1 3".
                    Line(lines.cubic, ids[2] + 1, ' ', ids[1] + 1, ' ', ids[0] + 1, ' ', Real{6 * c});
                    ++lines.cubic_count;
                    break;
                case 4:
                    Line(lines.quartic, ids[3] + 1, ' ', ids[2] + 1, ' ', ids[1] + 1, ' ', ids[0] + 1, ' ', Real{24 * c});
                    ++lines.quartic_count;
                    break;
                default: break;  // the constant is not written; higher terms were refused before
            }
        });
        return lines;
    });
}

// The member pointer picks the count to add up, so one function serves all sections.
template <class Member>
std::uint64_t Total(const std::vector<TermLines>& parts, Member member) {
    std::uint64_t total = 0;
    for (const TermLines& part : parts) total += part.*member;
    return total;
}

template <class Member>
void Join(std::string& out, const std::vector<TermLines>& parts, Member member) {
    for (const TermLines& part : parts) out.append(part.*member);
}

// --- the model -----------------------------------------------------------------------------------

QplibRow MakeQplibRow(const Constraint& constraint) {
    const Conditional& condition = constraint.Condition();
    QplibRow row;
    double c = 0.0;
    // Only the constant and the linear terms are read. That is enough because Split sends no left
    // side of degree 2 or more here.
    condition.Left().ForEachTerm([&](const Symbols& ids, double coefficient) {
        if (ids.size() == 1) row.entries.emplace_back(ids[0], coefficient);
        if (ids.size() == 0) c = coefficient;
    });
    // The constant of the left side moves to the other side: 2 * x0 + 3 <= 7 becomes a row with
    // rhs 4.
    const double shifted = condition.bound - c;
    switch (condition.kind) {
        case Conditional::Kind::EQ: row.lhs = row.rhs = shifted; break;
        case Conditional::Kind::LE: row.rhs = shifted; break;
        case Conditional::Kind::GE: row.lhs = shifted; break;
        // Passing false requests the 1e-10 margin even when the left side takes whole values only,
        // so x0 < 4 gives an rhs of 3.9999999999.
        case Conditional::Kind::LT: row.rhs = StrictInText(StrictUpperBound(shifted, false), shifted, true); break;
        case Conditional::Kind::GT: row.lhs = StrictInText(StrictLowerBound(shifted, false), shifted, false); break;
        case Conditional::Kind::BW:
            // For a two-sided relation bound is the upper end, and the constant leaves both ends:
            // 1 <= x0 + 3 <= 5 gives -2 and 2.
            row.lhs = condition.lower - c;
            row.rhs = shifted;
            break;
    }
    return row;
}

SplitConstraints Split(const ConstraintList& constraints, bool pubo) {
    SplitConstraints split;
    for (const auto& constraint : constraints) {
        // Such a constraint adds neither a row nor a penalty. Its variables still count, as
        // CollectVariables receives the full list.
        if (IsCertainlySatisfied(*constraint)) continue;
        // A row can hold linear terms only, so a left side of higher degree becomes a penalty. In
        // PUBO mode no rows are written, and linear constraints become penalties too.
        if (pubo || constraint->Condition().Left().Degree() >= 2) {
            split.penalty += *constraint->WeightedPenalty();
        } else {
            split.rows.push_back(MakeQplibRow(*constraint));
        }
    }
    return split;
}

void CheckDegrees(const Poly& poly, bool pubo) {
    const DegreeProfile degrees = DegreeByVariableType(poly);
    const std::int32_t limit = pubo ? 4 : 2;
    const auto at = [&](VariableType t) { return degrees[static_cast<std::size_t>(t)]; };
    // The limit applies to the binary and the real degree separately. Ising and integer variables
    // are refused at any degree, with the same message.
    if (at(VariableType::Binary) > limit || at(VariableType::Real) > limit || at(VariableType::Ising) > 0 ||
        at(VariableType::Integer) > 0) {
        throw std::invalid_argument(pubo ? kPuboDegreeTooHigh : kQplibDegreeTooHigh);
    }
}

// The distinct variables of the polynomial and of every constraint's left side, by id; each
// record comes from the allocator of a polynomial that holds the variable. Fails with the
// variable-count message unless 1 + the largest id lies in [2, 10000000].
std::vector<VariableRecord> CollectVariables(const Poly& poly, const ConstraintList& constraints) {
    const std::uint64_t count = poly.size();
    const auto largest_of = [](const Poly& p, std::uint64_t begin, std::uint64_t end) {
        std::uint64_t size = 0;
        ForEachTermIn(p, begin, end, [&](std::uint64_t, const IndexType* ids, std::size_t n, double) {
            if (n != 0) size = std::max<std::uint64_t>(size, std::uint64_t{ids[n - 1]} + 1);
        });
        return size;
    };
    std::uint64_t size = 0;
    for (const std::uint64_t part : ParallelFor(std::uint64_t{0}, count, StandardChunkCount(count),
                                                [&](std::uint64_t begin, std::uint64_t end) { return largest_of(poly, begin, end); })) {
        // The chunks share no state while they run; their maxima are combined here.
        size = std::max(size, part);
    }
    for (const auto& constraint : constraints) {
        const Poly& left = constraint->Condition().Left();
        size = std::max(size, largest_of(left, 0, left.size()));
    }
    // This check comes before owner is allocated, so that vector never exceeds ten million
    // pointers. It also ensures that the returned list is not empty, on which WriteQplibRequest
    // relies when it calls back().
    if (size < kMinVariables || size > kMaxVariables) throw std::invalid_argument(kVariableCountOutOfRange);

    // The allocator that each id is taken from; the polynomial's before any constraint's.
    std::vector<const VariableAllocator*> owner(size, nullptr);
    // Chunks may meet the same variable at the same time, so the stores are atomic to avoid a data
    // race. Relaxed order is enough, as nothing is read until the loop has finished.
    ParallelFor(std::uint64_t{0}, count, StandardChunkCount(count), [&](std::uint64_t begin, std::uint64_t end) {
        ForEachTermIn(poly, begin, end, [&](std::uint64_t, const IndexType* ids, std::size_t n, double) {
            // Every writer stores the same pointer.
            for (std::size_t k = 0; k < n; ++k) std::atomic_ref(owner[ids[k]]).store(poly.allocator.get(), std::memory_order_relaxed);
        });
    });
    for (const auto& constraint : constraints) {
        const Poly& left = constraint->Condition().Left();
        left.ForEachTerm([&](const Symbols& ids, double) {
            for (const IndexType id : ids) {
                // An owner set earlier stays, so the polynomial comes first and then the
                // constraints in list order.
                if (owner[id] == nullptr) owner[id] = left.allocator.get();
            }
        });
    }
    std::vector<VariableRecord> variables;
    // Walking the ids upward leaves the records in ascending order. Ids that occur nowhere are
    // skipped, so a position in the list need not equal the id.
    for (std::uint64_t id = 0; id < size; ++id) {
        if (owner[id] != nullptr) variables.push_back(owner[id]->records[id]);
    }
    return variables;
}

}  // namespace

}  // namespace libvek::detail

namespace libvek {

ToshibaRequestBody WriteQplibRequest(const Poly& objective, const ConstraintList& constraints, bool pubo) {
    using namespace detail;
    // Constraints are split first, because the checks below must see the objective with its
    // penalties included.
    SplitConstraints split = Split(constraints, pubo);
    // P is the penalties plus the objective; without penalties, the objective itself.
    std::optional<Poly> with_penalty;
    // Without penalties p refers to the caller's objective, which avoids a copy. Otherwise the
    // penalty is moved out of split and only split.rows is used from here on.
    if (split.penalty.size() != 0) {
        with_penalty.emplace(std::move(split.penalty));
        *with_penalty += objective;
    }
    const Poly& p = with_penalty ? *with_penalty : objective;

    if (IsTrivialModel(p, constraints)) throw TrivialModelError(kToshibaTrivialModel);
    // WriteTermLines silently drops sizes it has no section for, so the degrees must be checked
    // before it runs.
    CheckDegrees(p, pubo);
    const std::vector<VariableRecord> variables = CollectVariables(p, constraints);
    // Unused ids below the largest count as variables as well: a model with x0 and x5 alone gives
    // 6, which keeps the written indices within the stated number.
    const std::uint64_t n = std::uint64_t{variables.back().id} + 1;

    bool any_binary = false;
    bool any_real = false;
    for (const VariableRecord& v : variables) {
        any_binary = any_binary || v.type == VariableType::Binary;
        any_real = any_real || v.type == VariableType::Real;
    }
    // G stands for a mix of binary and real variables, C for real ones alone. The letter also
    // decides below which default, bound and type sections are written.
    const char type_letter = !any_real ? 'B' : any_binary ? 'G' : 'C';
    const bool with_rows = !pubo && !split.rows.empty();

    const std::vector<TermLines> terms = WriteTermLines(p);
    // The 4096 bytes are an allowance for the text around the term lines. It is a reservation
    // only, and rows and bounds may outgrow it.
    std::size_t size = 4096;
    for (const TermLines& part : terms) size += part.quadratic.size() + part.cubic.size() + part.quartic.size() + part.linear.size();
    std::string out;
    out.reserve(size);

    Line(out, "QPLIB_");
    Line(out, 'Q', type_letter, with_rows ? 'L' : 'B');
    Line(out, "minimize");
    Line(out, n, " # number of variables");
    // Outside PUBO mode this count is written even when it is 0, whereas the two defaults after it
    // need at least one row.
    if (!pubo) Line(out, split.rows.size(), " # number of constraints");
    if (with_rows) {
        Line(out, Real{kLowest}, " # default left-hand-side value");
        Line(out, Real{kLargest}, " # default right-hand-side value");
    }
    // With a default of 0, only the variables that have a linear term need a line in the linear
    // section.
    Line(out, "0 # default value for linear coefficients in objective");
    // Type 0 is the real variable here. The binary ones are listed with type 1 at the end of the
    // file.
    if (type_letter == 'G') Line(out, "0 # default variable type");
    if (type_letter != 'B') {
        Line(out, Real{kLargest}, " # default variable upper bound value");
        Line(out, Real{kLowest}, " # default variable lower bound value");
    }

    const std::uint64_t quadratic = Total(terms, &TermLines::quadratic_count);
    if (quadratic == 0) {
        Log(LogLevel::Warning, kNoQuadraticTerms);
        Line(out, "1 # number of quadratic terms in objective");
        // This is the square of the first variable with coefficient 0, so the section is not empty
        // and the objective keeps its value.
        Line(out, "1 1 0");
    } else {
        Line(out, quadratic, " # number of quadratic terms in objective");
        Join(out, terms, &TermLines::quadratic);
    }

    if (pubo) {
        // Cubic and quartic terms share one section and one count, with the cubic lines first.
        const std::uint64_t higher = Total(terms, &TermLines::cubic_count) + Total(terms, &TermLines::quartic_count);
        if (higher == 0) {
            Log(LogLevel::Warning, kNoPuboTerms);
            Line(out, "1 # number of pubo terms in objective");
            // Four times the first variable, then the coefficient 0: a quartic term without effect
            // on the objective.
            Line(out, "1 1 1 1 0");
        } else {
            Line(out, higher, " # number of pubo terms in objective");
            Join(out, terms, &TermLines::cubic);
            Join(out, terms, &TermLines::quartic);
        }
    }

    Line(out, Total(terms, &TermLines::linear_count), " # number of non-default linear coefficients in objective");
    Join(out, terms, &TermLines::linear);

    if (with_rows) {
        // The number of entries precedes the entries, so it is summed in a pass of its own.
        std::size_t entries = 0;
        for (const QplibRow& row : split.rows) entries += row.entries.size();
        Line(out, entries, " # number of linear terms in all constraints");
        for (std::size_t r = 0; r < split.rows.size(); ++r) {
            // Rows are numbered from 1 like variables: 2 * x4 in the first row becomes "1 5 2".
            for (const auto& [id, c] : split.rows[r].entries) Line(out, r + 1, ' ', id + 1, ' ', Real{c});
        }
        // Both sides of each row are listed, including open ones that equal the default, so the
        // count is simply the number of rows.
        Line(out, split.rows.size(), " # number of non-default left-hand-sides");
        for (std::size_t r = 0; r < split.rows.size(); ++r) Line(out, r + 1, ' ', Real{split.rows[r].lhs});
        Line(out, split.rows.size(), " # number of non-default right-hand-sides");
        for (std::size_t r = 0; r < split.rows.size(); ++r) Line(out, r + 1, ' ', Real{split.rows[r].rhs});
    }

    if (type_letter != 'B') {
        std::vector<std::pair<IndexType, double>> upper;
        std::vector<std::pair<IndexType, double>> lower;
        for (const VariableRecord& v : variables) {
            if (v.type == VariableType::Binary) {
                // The default bounds written above are the widest possible, so a binary variable
                // needs its 0 and 1 spelled out when real ones are present.
                upper.emplace_back(v.id, 1.0);
                lower.emplace_back(v.id, 0.0);
            } else if (v.type == VariableType::Real) {
                // A real variable without a bound gets no line and falls back to the default, so
                // the upper and lower counts can differ.
                if (v.upper_bound) upper.emplace_back(v.id, *v.upper_bound);
                if (v.lower_bound) lower.emplace_back(v.id, *v.lower_bound);
            } else {
                throw std::invalid_argument(kUnsupportedVariableType);
            }
        }
        Line(out, upper.size(), " # number of non-default variable upper bounds");
        for (const auto& [id, bound] : upper) Line(out, id + 1, ' ', Real{bound});
        Line(out, lower.size(), " # number of non-default variable lower bounds");
        for (const auto& [id, bound] : lower) Line(out, id + 1, ' ', Real{bound});
    }

    if (type_letter == 'G') {
        std::uint64_t binaries = 0;
        // Each comparison adds 0 or 1, which gives the count that has to stand before the list.
        for (const VariableRecord& v : variables) binaries += v.type == VariableType::Binary;
        Line(out, binaries, " # number of non-default variable types");
        for (const VariableRecord& v : variables) {
            if (v.type == VariableType::Binary) Line(out, v.id + 1, " 1");
        }
    }

    // The text has no place for the constant, so it is returned beside the body. Taken from p, it
    // includes the constants of the penalties.
    return {std::move(out), p.ConstantTerm()};
}

}  // namespace libvek
