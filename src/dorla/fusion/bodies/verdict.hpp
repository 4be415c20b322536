// fuse: the (ROI name, result) pairs of one object turned into one verdict.
#pragma once

#include "frame/function.hpp"

namespace dorla {

// Makes the strings and constants fuse uses, once per process; called at load
// before the module creates the function. False with the exception set.
bool make_verdict_strings() noexcept;

// Forgets the lookups fuse remembers between calls and drops what they hold; part
// of the reset after a failed load.
void forget_verdict_lookups() noexcept;

extern const FunctionSpec fuse_spec;

}  // namespace dorla
