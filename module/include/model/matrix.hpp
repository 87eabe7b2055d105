// The Python class `Matrix` binds the core's matrix form of a quadratic objective.
#pragma once

#include "libvek/model/matrix.hpp"

namespace orvane {

using Matrix = libvek::Matrix;

}  // namespace orvane
