// What the built-in clients share: their common base, which holds nothing and exists so that
// Python sees every built-in client as a `BaseClient`, and the texts they refuse a model with.
#pragma once

namespace libvek {

class OrvaneClientBase {};

// A penalty (a constraint's, weighted into the objective) beyond what the solver takes.
inline constexpr const char* kPenaltyDegreeTooHigh = "the degree of the penalty polynomial is too high to solve";

}  // namespace libvek
