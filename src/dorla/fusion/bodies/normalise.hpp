// std_from_params and z_of: an ROI score normalised against its own good-part distribution.
#pragma once

#include "frame/function.hpp"

namespace dorla {

// Makes the strings std_from_params and z_of use, once per process; called at load
// before the module creates the functions. False with the exception set.
bool make_normalise_strings() noexcept;

// Forgets what the functions remember between calls and drops what it holds;
// part of the reset after a failed load.
void forget_normalise_lookups() noexcept;

extern const FunctionSpec std_from_params_spec;
extern const FunctionSpec z_of_spec;

}  // namespace dorla
