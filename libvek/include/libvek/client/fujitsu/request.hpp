// The request body of one Digital Annealer job: the parameters, the binary polynomial to
// minimise, optionally the penalties of the constraints as a second polynomial, optionally linear
// inequalities with integer weights, and the one-hot groups found among the constraints. Built as
// a record by FujitsuDA4Client::MakeRequest (fujitsu/client.hpp) and written as JSON by ToJson.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "libvek/client/fujitsu/parameters.hpp"
#include "libvek/client/json.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// One term: the coefficient and at most two variable indices (none for the constant term). A
// third index is refused as an allocation failure (std::bad_alloc).
struct FujitsuDA4ClientTerm {
    double c = 0.0;
    boost::container::static_vector<std::uint64_t, 2> p;
};

struct FujitsuDA4ClientBinaryPolynomial {
    std::vector<FujitsuDA4ClientTerm> terms;
};

// terms ≤ 0, weighted by lambda (1 to 1000000000).
struct FujitsuDA4ClientInequality {
    std::vector<FujitsuDA4ClientTerm> terms;
    std::int64_t lambda = 1;

    FujitsuDA4ClientInequality(const Poly& poly, std::int64_t weight);
};

struct FujitsuDA4ClientRequest {
    // A copy of the client's parameters, with the one-hot groups that were found.
    FujitsuDA4ClientParameters fujitsuDA3;
    FujitsuDA4ClientBinaryPolynomial binary_polynomial;
    std::optional<FujitsuDA4ClientBinaryPolynomial> penalty_binary_polynomial;
    // Engaged (possibly empty) when the client sends inequalities.
    std::optional<std::vector<FujitsuDA4ClientInequality>> inequalities;
};

namespace detail {

// The term list of a polynomial in its term order, and then the single-variable terms of the
// variables 0 to zero_terms_below - 1 that it lacks, with coefficient 0, ascending; and last a
// zero constant term when it has no constant term.
std::vector<FujitsuDA4ClientTerm> MakeTerms(const Poly& poly, std::uint64_t zero_terms_below = 0);

// The JSON document of the request; the term lists are written in parallel chunks.
libvek::json::writer::value ToJson(const FujitsuDA4ClientRequest& request);

}  // namespace detail
}  // namespace libvek
