// Placeholder bodies until the normalisation functions land.
#include "normalise.hpp"

namespace dorla {
namespace {
constexpr Param std_params[] = {{"params", "dict[str, Any]"}, {"threshold", "float"}};
constexpr Param z_params[] = {{"score", "float"}, {"params", "dict[str, Any]"}, {"threshold", "float"}};
PyObject* not_yet(PyObject* const*, int&) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "not yet");
    return nullptr;
}
}  // namespace
const FunctionSpec std_from_params_spec = {"std_from_params", "std_from_params", nullptr, "float | None", std_params, not_yet};
const FunctionSpec z_of_spec = {"z_of", "z_of", nullptr, "float | None", z_params, not_yet};
}  // namespace dorla
