// std_from_params and z_of: an ROI score normalised against its own good-part distribution.
#pragma once

#include "function.hpp"

namespace dorla {

extern const FunctionSpec std_from_params_spec;
extern const FunctionSpec z_of_spec;

}  // namespace dorla
