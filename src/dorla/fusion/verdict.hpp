// fuse: the (ROI name, result) pairs of one object turned into one verdict.
#pragma once

#include "function.hpp"

namespace dorla {

extern const FunctionSpec fuse_spec;

}  // namespace dorla
