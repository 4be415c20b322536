// Fused, the record of one object's verdict, and its method as_details.
#pragma once

#include "function.hpp"

namespace dorla {

// Builds the class Fused (with as_details) by the load-time steps; a new reference.
Ref make_fused_class() noexcept;

}  // namespace dorla
