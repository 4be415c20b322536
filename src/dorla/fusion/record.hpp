// Fused, the record of one object's verdict, and its method as_details.
#pragma once

#include "function.hpp"

namespace dorla {

// Builds the class Fused (with as_details) by the load-time steps; a new reference.
Ref make_fused_class() noexcept;

// Fused(verdict_ng=..., score=..., zs=..., hard_fails=...) on the object currently
// bound as Fused: built directly while that is still the class made at load, with
// the constructor it was made with; called plainly otherwise.
Ref construct_fused(PyObject* fused, PyObject* verdict_ng, PyObject* score, PyObject* zs,
                    PyObject* hard_fails) noexcept;

// Unpacks `pair` into two targets as `first, second = pair` does, with the module's
// texts: "too many values to unpack (expected 2)", "need more than N value(s) to unpack".
bool unpack_pair(PyObject* pair, Ref& first, Ref& second) noexcept;

}  // namespace dorla
