// Placeholder body until fuse lands.
#include "verdict.hpp"

namespace dorla {
namespace {
// Ties the signature of fuse, whose settings after items are keyword-only, to a body that raises
// NotImplementedError for any arguments.
constexpr Param params[] = {
    {"items", "list[tuple[str, Any]]"},
    {"threshold", "float", ParamKind::keyword_only, nullptr, "DEFAULT_PART_THRESHOLD"},
    {"mode", "str", ParamKind::keyword_only, "max"},
    {"topk", "int", ParamKind::keyword_only, nullptr, "DEFAULT_TOPK"},
};
PyObject* not_yet(PyObject* const*, int&) noexcept {
    // The exception must be set before returning, since a null result without one makes Python
    // raise SystemError.
    PyErr_SetString(PyExc_NotImplementedError, "not yet");
    return nullptr;
}
}  // namespace
const FunctionSpec fuse_spec = {"fuse", "fuse", nullptr, "Fused", params, not_yet};
}  // namespace dorla
