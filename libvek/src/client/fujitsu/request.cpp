// The request body of a Digital Annealer job: checks, one-hot groups, inequalities and penalties,
// term lists, and the JSON text.
#include "libvek/client/fujitsu/request.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <string_view>

#include "libvek/client/client_base.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/client/fujitsu/client.hpp"
#include "libvek/client/fujitsu/one_hot_groups.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

namespace {

// Turns an objective and its constraints into the job body for the Digital Annealer service.
// MakeRequest checks the model, lets FindOneHotGroups pick the one-hot groups, and sends the
// remaining constraints either to the inequalities or into a summed penalty polynomial. MakeTerms
// then flattens the polynomials to term lists, ToJson lays the request out, and TermsJson writes
// the long lists as text in chunks. FujitsuRequestText joins these steps, and DryRun runs them
// without sending anything, optionally saving the text to a file.
constexpr const char* kObjectiveDegreeTooHigh =
    "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary matrix is required.";
constexpr std::int64_t kMaxLambda = 1000000000;

// Whether every term has at most `degree` variables, all Binary.
bool IsBinaryOfDegree(const Poly& poly, std::int32_t degree) {
    // The profile holds one degree per variable type. The limit for types other than Binary is 0,
    // so a single variable of another type makes the polynomial fail, while a constant passes for
    // any non-negative `degree`.
    const DegreeProfile profile = detail::DegreeByVariableType(poly);
    for (std::size_t type = 0; type < profile.size(); ++type) {
        const std::int32_t limit = type == static_cast<std::size_t>(VariableType::Binary) ? degree : 0;
        if (profile[type] > limit) return false;
    }
    return true;
}

// Infinity equals its own truncation, so the finiteness test is needed to refuse it.
bool IsWhole(double x) noexcept { return std::isfinite(x) && x == std::trunc(x); }

// Every coefficient is a whole number, so the polynomial takes whole values on Binary variables.
bool HasWholeCoefficients(const Poly& poly) {
    // The constant term counts as a coefficient too. A polynomial without terms gives true.
    bool whole = true;
    poly.ForEachTerm([&](const Symbols&, double c) { whole = whole && IsWhole(c); });
    return whole;
}

// The constraint's weight as the service's integer weight: truncated, at least 1, at most 10^9.
std::int64_t Lambda(double weight) noexcept {
    // Writing the test as !(w >= 1.0) also sends NaN to 1. The upper clamp has to come before the
    // cast, since converting a double outside the integer's range is undefined. For example 0.9
    // gives 1, 2.7 gives 2 and 5e9 gives 1000000000.
    const double w = std::trunc(weight);
    if (!(w >= 1.0)) return 1;
    if (w > static_cast<double>(kMaxLambda)) return kMaxLambda;
    return static_cast<std::int64_t>(w);
}

Poly Plus(const Poly& poly, double c) {
    Poly out = poly;
    out += c;
    return out;
}

// The inequalities P ≤ 0 of a linear Binary constraint, or nothing when it goes to the penalties.
// A strict relation between whole-valued sides is the non-strict one with the bound moved by 1
// (L < v is L ≤ v - 1); between other sides it can only be sent as the non-strict one.
bool AppendInequalities(const Conditional& condition, std::int64_t lambda, std::vector<FujitsuDA4ClientInequality>& out) {
    using Kind = Conditional::Kind;
    // Conditions are rewritten as P ≤ 0 by moving the bound into the constant term, and the ≥
    // forms are negated first. With whole values, x0 + x1 < 2 becomes x0 + x1 - 1 ≤ 0, and x0 + x1
    // > 0 becomes -x0 - x1 + 1 ≤ 0. With the bound 1.5, x0 + x1 < 1.5 becomes x0 + x1 - 1.5 ≤ 0.
    const Poly& left = condition.Left();
    const double v = condition.bound;
    const bool whole = (condition.kind == Kind::LT || condition.kind == Kind::GT) && IsWhole(v) && HasWholeCoefficients(left);
    switch (condition.kind) {
        case Kind::LE: out.emplace_back(Plus(left, -v), lambda); return true;
        case Kind::LT: out.emplace_back(Plus(left, whole ? 1.0 - v : -v), lambda); return true;
        case Kind::GE: out.emplace_back(Plus(-left, v), lambda); return true;
        case Kind::GT: out.emplace_back(Plus(-left, whole ? v + 1.0 : v), lambda); return true;
        // A range needs two entries, one for the upper bound and one for the lower, and both carry
        // the full weight. 1 ≤ L ≤ 3 gives L - 3 ≤ 0 and -L + 1 ≤ 0.
        case Kind::BW:
            out.emplace_back(Plus(left, -v), lambda);
            out.emplace_back(Plus(-left, condition.lower), lambda);
            return true;
        // Nothing has been appended at this point, so the caller can fall back to the penalty
        // without sending the constraint twice.
        case Kind::EQ: return false;
    }
    return false;
}

constexpr std::size_t kMaxTermIndices = 2;

// A term of more variables than the service takes, reached only with the checks skipped: an
// allocation failure of the term's fixed-capacity index list, as Python's MemoryError.
class TermCapacityExceeded : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "boost::container::bad_alloc thrown"; }
};

// About 40 bytes per quadratic term: {"c":-0.123456789012345,"p":[1234567,1234568]},
constexpr std::size_t kBytesPerTerm = 48;

libvek::json::writer::raw_json TermsJson(const std::vector<FujitsuDA4ClientTerm>& terms) {
    using libvek::json::writer::text_writer;
    // The brackets are written by the chunks that hold the first and the last term, so an empty
    // list has no chunk to write them and is answered separately.
    const std::uint64_t count = terms.size();
    if (count == 0) return {libvek::json::json_string(std::string("[]"))};
    return {libvek::json::writer::write_chunked(count, StandardChunkCount(count), kBytesPerTerm,
                                          [&](std::uint64_t begin, std::uint64_t end, text_writer& out) {
                                              if (begin == 0) out.put('[');
                                              for (std::uint64_t k = begin; k < end; ++k) {
                                                  // The comma depends on the index in the whole list,
                                                  // not in the chunk. A chunk that begins at term 100
                                                  // therefore starts with a comma, and the chunks can
                                                  // be joined as they are.
                                                  if (k != 0) out.put(',');
                                                  out.put_raw(R"({"c":)");
                                                  out.put_real(terms[k].c);
                                                  out.put_raw(R"(,"p":[)");
                                                  for (std::size_t j = 0; j < terms[k].p.size(); ++j) {
                                                      if (j != 0) out.put(',');
                                                      out.put_uint(terms[k].p[j]);
                                                  }
                                                  out.put_raw("]}");
                                              }
                                              // Exactly one chunk ends at `count`, provided the
                                              // chunks split the range without overlap; it closes
                                              // the array.
                                              if (end == count) out.put(']');
                                          })};
}

libvek::json::writer::value PolynomialJson(const FujitsuDA4ClientBinaryPolynomial& polynomial) {
    libvek::json::writer::value out = libvek::json::writer::value::make_object();
    out.add("terms", TermsJson(polynomial.terms));
    return out;
}

libvek::json::writer::value GroupsJson(const std::vector<std::uint32_t>& sizes) {
    libvek::json::writer::array numbers;
    numbers.reserve(sizes.size());
    for (const std::uint32_t size : sizes) numbers.emplace_back(size);
    libvek::json::writer::value out = libvek::json::writer::value::make_object();
    out.add("numbers", std::move(numbers));
    return out;
}

libvek::json::writer::value ConfigJson(const FujitsuDA4ClientConfig& config) {
    libvek::json::writer::value out = libvek::json::writer::value::make_object();
    for (const auto& [name, bit] : config) out.add(name, bit);
    return out;
}

// "fujitsuDA3": the parameters that are set, in the service's order.
libvek::json::writer::value ParametersJson(const FujitsuDA4ClientParameters& s) {
    // This order differs from the parameters' own JSON form: the one-hot level, the cutoff and
    // internal_penalty come after the configurations and groups. A new parameter needs a line here
    // as well as an entry in the ranged list.
    libvek::json::writer::value out = libvek::json::writer::value::make_object();
    if (s.time_limit_sec) out.add("time_limit_sec", s.time_limit_sec->count());
    if (s.target_energy) out.add("target_energy", *s.target_energy);
    if (s.num_run) out.add("num_run", *s.num_run);
    if (s.num_group) out.add("num_group", *s.num_group);
    if (s.num_output_solution) out.add("num_output_solution", *s.num_output_solution);
    if (s.gs_level) out.add("gs_level", *s.gs_level);
    if (s.gs_cutoff) out.add("gs_cutoff", *s.gs_cutoff);
    if (s.penalty_auto_mode) out.add("penalty_auto_mode", *s.penalty_auto_mode);
    if (s.penalty_coef) out.add("penalty_coef", *s.penalty_coef);
    if (s.penalty_inc_rate) out.add("penalty_inc_rate", *s.penalty_inc_rate);
    if (s.max_penalty_coef) out.add("max_penalty_coef", *s.max_penalty_coef);
    if (s.guidance_config) out.add("guidance_config", ConfigJson(*s.guidance_config));
    if (s.fixed_config) out.add("fixed_config", ConfigJson(*s.fixed_config));
    if (s.one_way_one_hot_groups) out.add("one_way_one_hot_groups", GroupsJson(*s.one_way_one_hot_groups));
    if (s.two_way_one_hot_groups) out.add("two_way_one_hot_groups", GroupsJson(*s.two_way_one_hot_groups));
    if (s.one_hot_level) out.add("one_hot_level", *s.one_hot_level);
    if (s.one_hot_cutoff) out.add("one_hot_cutoff", *s.one_hot_cutoff);
    if (s.internal_penalty) out.add("internal_penalty", *s.internal_penalty);
    return out;
}

}  // namespace

FujitsuDA4ClientInequality::FujitsuDA4ClientInequality(const Poly& poly, std::int64_t weight)
    : terms(detail::MakeTerms(poly)), lambda(weight) {}

namespace detail {

std::vector<FujitsuDA4ClientTerm> MakeTerms(const Poly& poly, std::uint64_t zero_terms_below) {
    // Which of the variables below the bound have a single-variable term, and whether there is a
    // constant term.
    std::vector<bool> has_linear(zero_terms_below, false);
    // The first pass finds what is absent, so that the second can append the fillers after the
    // real terms. Take 3·x0·x1 + 2·x1 with the bound 3: x0 and x2 have no single-variable term, so
    // both get one with coefficient 0, and a constant entry follows, five entries in total.
    // Appearing in a quadratic term does not count, as x0 shows.
    bool has_constant = false;
    poly.ForEachTerm([&](const Symbols& ids, double) {
        if (ids.empty()) has_constant = true;
        else if (ids.size() == 1 && ids[0] < zero_terms_below) has_linear[ids[0]] = true;
    });
    std::uint64_t missing = 0;
    for (const bool present : has_linear) missing += present ? 0 : 1;

    std::vector<FujitsuDA4ClientTerm> terms;
    // Room for the polynomial's terms, the zero terms and, if it is absent, the constant; in the
    // example above 2 + 2 + 1.
    terms.reserve(poly.size() + missing + (has_constant ? 0 : 1));
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        // Checked before the entry is created, because the index list has a fixed capacity and
        // must not be filled beyond it.
        if (ids.size() > kMaxTermIndices) throw TermCapacityExceeded();
        FujitsuDA4ClientTerm& term = terms.emplace_back();
        term.c = c;
        for (const IndexType id : ids) term.p.push_back(id);
    });
    for (std::uint64_t i = 0; i < zero_terms_below; ++i) {
        if (!has_linear[i]) terms.push_back(FujitsuDA4ClientTerm{0.0, {i}});
    }
    // The list has a constant entry even when the polynomial has none; the default term carries no
    // variable ids.
    if (!has_constant) terms.emplace_back();
    return terms;
}

// The penalty polynomial and the inequalities are left out when they are unset. Inequalities that
// are set but empty still appear, as an empty array.
libvek::json::writer::value ToJson(const FujitsuDA4ClientRequest& request) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("fujitsuDA3", ParametersJson(request.fujitsuDA3));
    root.add("binary_polynomial", PolynomialJson(request.binary_polynomial));
    if (request.penalty_binary_polynomial) root.add("penalty_binary_polynomial", PolynomialJson(*request.penalty_binary_polynomial));
    if (request.inequalities) {
        libvek::json::writer::array inequalities;
        inequalities.reserve(request.inequalities->size());
        for (const FujitsuDA4ClientInequality& inequality : *request.inequalities) {
            // `item` refers into the array, so it has to be filled before the next element is
            // added.
            libvek::json::writer::value& item = inequalities.emplace_back(libvek::json::writer::value::make_object());
            item.add("terms", TermsJson(inequality.terms));
            item.add("lambda", inequality.lambda);
        }
        root.add("inequalities", std::move(inequalities));
    }
    return root;
}

}  // namespace detail

libvek::json::json_string FujitsuRequestText(const FujitsuDA4Client& client, const Poly& objective,
                                             const std::vector<std::shared_ptr<Constraint>>& constraints, bool model_checked) {
    libvek::json::writer::value document = detail::ToJson(client.MakeRequest(objective, constraints, model_checked));
    return libvek::json::writer::write(document);
}

FujitsuDA4ClientRequest FujitsuDA4Client::MakeRequest(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                                      bool model_checked) const {
    // A caller that passes model_checked takes over these checks and the penalty degree check in
    // the loop below. A term of too many variables then surfaces in MakeTerms as
    // TermCapacityExceeded.
    if (!model_checked) {
        if (!IsBinaryOfDegree(objective, 2)) throw std::invalid_argument(kObjectiveDegreeTooHigh);
        // All polynomials that have an allocator must share one. An objective without an allocator
        // sets no reference, so the first constraint side that has one takes its place; sides
        // without one are passed over.
        const Poly* reference = &objective;
        for (const auto& constraint : constraints) {
            const Poly& left = constraint->Condition().Left();
            if (!left.allocator) continue;
            if (!reference->allocator) reference = &left;
            else if (left.allocator != reference->allocator) throw std::invalid_argument(DifferentAllocatorMessage);
        }
    }

    FujitsuDA4ClientRequest request;
    request.fujitsuDA3 = parameters;

    OneHotGroups groups = FindOneHotGroups(constraints, storage.set_one_way_one_hot_groups, storage.set_two_way_one_hot_groups);
    // The groups cover the variables from 0 upward without gaps, so the sum of their sizes is also
    // the first id outside them. Sizes 3 and 2 give 5, and MakeTerms then makes sure that
    // variables 0 to 4 have a single-variable term. FindOneHotGroups fills at most one of the two
    // lists, so the branches do not compete.
    std::uint64_t group_variables = 0;
    if (!groups.one_way.empty()) {
        for (const std::uint32_t size : groups.one_way) group_variables += size;
        request.fujitsuDA3.one_way_one_hot_groups = std::move(groups.one_way);
    } else if (!groups.two_way.empty()) {
        for (const std::uint32_t size : groups.two_way) group_variables += size;
        request.fujitsuDA3.two_way_one_hot_groups = std::move(groups.two_way);
    }
    // The service applies the groups' own penalty only with internal_penalty on; otherwise their
    // constraints are sent like all others as well.
    if (!request.fujitsuDA3.internal_penalty || *request.fujitsuDA3.internal_penalty == 0) groups.excluded.clear();

    // Counted after the clearing above, so it includes group constraints that are sent after all.
    // As a reservation it is an estimate: a two-sided range adds two inequalities, and penalties
    // add none.
    const std::size_t remaining = constraints.size() - groups.excluded.size();
    if (storage.set_inequalities) {
        // Creating the list here makes the field present in the request even if no constraint ends
        // up as an inequality.
        request.inequalities.emplace();
        request.inequalities->reserve(remaining);
    }
    Poly penalties;
    // `excluded` holds ascending positions without repeats, so one iterator moving along with `i`
    // finds them. An unsorted list would stall it, and later group constraints would be sent
    // again.
    auto excluded = groups.excluded.begin();
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (excluded != groups.excluded.end() && *excluded == i) {
            ++excluded;
            continue;
        }
        const Constraint& constraint = *constraints[i];
        const Conditional& condition = constraint.Condition();
        // The order of the tests matters: the list exists only with set_inequalities, and
        // AppendInequalities expects a linear left side. Equalities and nonlinear sides continue
        // to the penalty below.
        if (storage.set_inequalities && IsBinaryOfDegree(condition.Left(), 1) &&
            AppendInequalities(condition, Lambda(constraint.Weight()), *request.inequalities)) {
            continue;
        }
        const std::shared_ptr<const Poly> penalty = constraint.WeightedPenalty();
        // Tested after the two skips, so the penalty of a group constraint or of an inequality is
        // neither fetched nor checked.
        if (!model_checked && !IsBinaryOfDegree(*penalty, 2)) throw std::invalid_argument(kPenaltyDegreeTooHigh);
        penalties += *penalty;
    }

    // With the option on, objective and penalties stay in separate polynomials, and the zero terms
    // for group variables go to the objective alone. A zero penalty leaves its field unset.
    if (storage.set_penalty_binary_polynomial) {
        request.binary_polynomial.terms = detail::MakeTerms(objective, group_variables);
        if (!(penalties == 0.0)) request.penalty_binary_polynomial.emplace().terms = detail::MakeTerms(penalties);
    } else if (penalties == 0.0) {
        request.binary_polynomial.terms = detail::MakeTerms(objective, group_variables);
    } else {
        // With the option off, the penalties are added to the objective in one polynomial, which
        // then also receives the zero terms for the group variables.
        penalties += objective;
        request.binary_polynomial.terms = detail::MakeTerms(penalties, group_variables);
    }
    return request;
}

void FujitsuDA4Client::DryRun(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                              bool model_checked) const {
    // The text is built even when no file is wanted, so a dry run raises the same model errors as
    // building a real request.
    const libvek::json::json_string text = FujitsuRequestText(*this, objective, constraints, model_checked);
    if (storage.write_request_data && !storage.write_request_data->empty()) {
        WriteJsonFile(*storage.write_request_data, text);
    }
}

}  // namespace libvek
