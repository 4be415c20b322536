// part_score: the z values of one object folded into one object score.
#pragma once

#include "function.hpp"

namespace dorla {

extern const FunctionSpec part_score_spec;

}  // namespace dorla
