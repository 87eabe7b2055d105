// The value of a decimal numeral that a file reader has already delimited, read the same way in
// every process locale.
#pragma once

#include <string_view>

namespace libvek::loader::detail {

struct DecimalValue {
    double value = 0.0;
    bool overflow = false;  // the numeral lies beyond the largest double; `value` is ±infinity
};

// `numeral` is an optional sign, digits with an optional decimal point and an optional exponent.
// A numeral below the smallest double reads as that tiny value or zero.
DecimalValue ReadDecimal(std::string_view numeral);

}  // namespace libvek::loader::detail
