// Logical operators on polynomials, defined algebraically: for polynomials that take only the
// values 0 and 1 they are AND, OR, XOR and NOT; any other polynomial is combined by the same
// formulas without a check. With a boolean operand they give a copy, a constant, or 1 - p.
#pragma once

#include "libvek/poly/poly.hpp"

namespace libvek {

// a & b for a boolean b: a copy of `p` for true, the zero polynomial with p's allocator for false.
Poly operator&(const Poly& p, bool b);
Poly operator&(bool b, const Poly& p);

// a | q = a + q - a q; with a boolean: the constant 1 (p's allocator) for true, a copy for false.
Poly operator|(const Poly& a, const Poly& q);
Poly operator|(const Poly& p, bool b);
Poly operator|(bool b, const Poly& p);
// a becomes a + (1 - a) q; the allocator check comes before any change.
Poly& operator|=(Poly& a, const Poly& q);
Poly& operator|=(Poly& a, bool b);

// a ^ q = a + q - 2 a q; with a boolean: 1 - p for true, a copy for false.
Poly operator^(const Poly& a, const Poly& q);
Poly operator^(const Poly& p, bool b);
Poly operator^(bool b, const Poly& p);
// a becomes a + (1 - 2a) q.
Poly& operator^=(Poly& a, const Poly& q);
Poly& operator^=(Poly& a, bool b);

// 1 - p.
Poly LogicalNot(const Poly& p);

// No terms, or a single constant term within 1e-10 of 1.
bool IsBoolConstant(const Poly& p) noexcept;

}  // namespace libvek
