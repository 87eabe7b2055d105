// Logical operators on polynomials.
#include "libvek/poly/poly_logic.hpp"

#include <utility>

namespace libvek {
namespace {

// A constant result keeps the operand's allocator.
Poly ZeroWithAllocatorOf(const Poly& p) {
    Poly zero;
    zero.allocator = p.allocator;
    return zero;
}

Poly OneWithAllocatorOf(const Poly& p) {
    Poly one = ZeroWithAllocatorOf(p);
    one += 1.0;
    return one;
}

}  // namespace

Poly operator&(const Poly& p, bool b) { return b ? p : ZeroWithAllocatorOf(p); }
Poly operator&(bool b, const Poly& p) { return p & b; }

// a + q - a * q is OR for operands of value 0 or 1: both 1 give 1 + 1 - 1 = 1.
Poly operator|(const Poly& a, const Poly& q) {
    Poly s = a + q;
    Poly p = a * q;
    s += -std::move(p);
    return s;
}
Poly operator|(const Poly& p, bool b) { return b ? OneWithAllocatorOf(p) : p; }
Poly operator|(bool b, const Poly& p) { return p | b; }

Poly& operator|=(Poly& a, const Poly& q) {
    // t becomes (1 - a) * q; a is written last, so q may be a itself.
    Poly t = -a;
    t += 1.0;
    t *= q;  // refuses a foreign allocator before `a` changes
    a += std::move(t);
    return a;
}
Poly& operator|=(Poly& a, bool b) {
    if (b) a = OneWithAllocatorOf(a);
    return a;
}

// a + q - 2 * a * q: both 1 give 1 + 1 - 2 = 0.
Poly operator^(const Poly& a, const Poly& q) {
    Poly s = a + q;
    Poly d = a;
    d *= 2.0;
    d *= q;
    s += -std::move(d);
    return s;
}
Poly operator^(const Poly& p, bool b) { return b ? LogicalNot(p) : p; }
Poly operator^(bool b, const Poly& p) { return p ^ b; }

Poly& operator^=(Poly& a, const Poly& q) {
    // t becomes (1 - 2 * a) * q, so a = q = 1 adds -1 and leaves 0.
    Poly t = a;
    t *= 2.0;
    t = -std::move(t);
    t += 1.0;
    t *= q;
    a += std::move(t);
    return a;
}
Poly& operator^=(Poly& a, bool b) {
    if (b) a = LogicalNot(a);
    return a;
}

Poly LogicalNot(const Poly& p) {
    Poly r = -p;
    r += 1.0;
    return r;
}

bool IsBoolConstant(const Poly& p) noexcept {
    // No terms means the constant 0.
    if (p.size() == 0) return true;
    if (p.size() != 1) return false;
    const auto term = p.FirstTerm();
    const double c = term.second;
    // A lone term must have no variables and be 1 within about 1e-10; 0.5 or 2 gives false.
    return term.first.empty() && c + 1e-10 >= 1.0 && c <= 1.0000000001;
}

}  // namespace libvek
