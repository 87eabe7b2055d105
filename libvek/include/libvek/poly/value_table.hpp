// The tables that evaluation and substitution read (poly/evaluate.hpp), named without the
// definition of the hash map, for headers that only pass them on.
#pragma once

#include <boost/unordered/unordered_flat_map_fwd.hpp>

#include "libvek/poly/symbols.hpp"

namespace libvek {

class Poly;

// Variable id -> number, and variable id -> replacement polynomial.
using ValueTable = boost::unordered_flat_map<IndexType, double>;
using PolyTable = boost::unordered_flat_map<IndexType, Poly>;

}  // namespace libvek
