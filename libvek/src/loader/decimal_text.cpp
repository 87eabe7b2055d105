// Decimal numerals through strtod in the "C" locale.
#include "libvek/loader/decimal_text.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace libvek::loader::detail {

DecimalValue ReadDecimal(std::string_view numeral) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l reads up to a terminating NUL, which a string_view does not guarantee.
    const std::string text(numeral);
    errno = 0;
    const double value = ::strtod_l(text.c_str(), nullptr, c_locale);
    // ERANGE can also mark underflow, so the infinity test keeps a numeral such as 1e-999 from
    // counting as overflow.
    return DecimalValue{value, errno == ERANGE && std::isinf(value)};
}

}  // namespace libvek::loader::detail
