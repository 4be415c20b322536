// fuse: the (ROI name, result) pairs of one object turned into one verdict.
#pragma once

#include "frame/function.hpp"

namespace dorla {

// Makes the words and constants fuse uses, once per process; called at load
// before the module creates the function. False with the exception set.
bool make_verdict_words() noexcept;

extern const FunctionSpec fuse_spec;

}  // namespace dorla
