// Placeholder until Fused lands.
#include "record.hpp"

namespace dorla {
Ref make_fused_class() noexcept { return Ref::borrow(Py_None); }
}  // namespace dorla
