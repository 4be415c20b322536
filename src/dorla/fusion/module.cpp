// PyInit_fusion: the module as its statements define it, assembled from the layers
// below (bodies/ for the functions and the record, frame/ for loading).
#include "bodies/normalise.hpp"
#include "bodies/record.hpp"
#include "bodies/score.hpp"
#include "bodies/verdict.hpp"
#include "frame/load.hpp"
#include "frame/state.hpp"
#include "frame/statements.hpp"
#include "frame/interned_strings.hpp"

namespace dorla {
namespace {

constexpr const char module_doc[] =
    "점수 융합 — ROI 마다 자르지 않고 물체 단위로 한 번 자른다 (BACKLOG F10).\n"
    "\n"
    "## 왜 이것이 필요해졌는가\n"
    "\n"
    "처음 설계는 하드 AND 였다: `m*n` 개 결과가 모두 OK 여야 물체가 OK 다.\n"
    "실측이 이를 막았다. 한 제품 유형의 한 ROI 가 오검출률 23.08% 였고, 이런 ROI\n"
    "20 개를 AND 하면 물체 단위로 99.5% 가 된다 — 양품 200 개 중 199 개를 헛되이 버린다.\n"
    "물체 단위 1% 에 닿으려면 ROI 당 0.05% (2000 개 중 1 개), 지금보다 약 500 배 좋아야\n"
    "하고, 임계값을 그만큼 올리면 미검출을 받아들일 수 없다.\n"
    "그래서 곱셈이 일어나지 않는 길로 간다 (사용자 결정, 2026-08-20).\n"
    "\n"
    "## 어떻게 곱셈을 피하는가\n"
    "\n"
    "ROI 를 자기 임계값으로 자르지 않는다. 각 ROI 점수를 자기 분포 기준으로 정규화(z)하고,\n"
    "z 들을 모아 물체 단위 임계값 하나로 자른다.\n"
    "\n"
    "    z_i = (점수_i - 양품평균_i) / 양품표준편차_i\n"
    "    물체 점수 = max(z)  또는  상위 k 개 평균\n"
    "    판정 = 물체 점수 > 물체 임계값 ? NG : OK\n"
    "\n"
    "임계값이 하나라서 물체 단위 오검출률을 직접 맞출 수 있고, ROI 가 늘어도 곱해지지 않는다.\n"
    "\n"
    "## 잃는 것 — 감추지 않는다\n"
    "\n"
    "max 는 여러 ROI 가 살짝 넘은 것과 한 ROI 가 크게 넘은 것을 구별해 주지만, 하드 AND 만큼\n"
    "설명하기 쉽지는 않다. \"이 자리는 반드시 검사한다\" 는 현장 요구에는 AND 가 더 맞으므로\n"
    "두 방식을 모두 남기고 제품 유형마다 고른다.\n"
    "\n"
    "## z 를 낼 수 없는 모듈\n"
    "\n"
    "바코드와 OCR 은 통계적 점수 분포가 없다 — 읽거나 못 읽거나다. 이들의 NG 는 평균에\n"
    "섞지 않고 그 자체로 물체를 NG 로 만든다. 바코드를 못 읽은 물체가 다른 ROI 점수가\n"
    "좋다는 이유로 통과해서는 안 된다.\n";

// The built-ins, then the module's statements in order; each body makes its own
// strings just before the module creates its functions.
bool run_statements() noexcept {
    if (!prepare_statements()) return false;

    if (!set_global("math", import_name("math", Py_None)) || !import_from("collections.abc", "Iterable") ||
        !import_from("dataclasses", "dataclass") || !import_from("typing", "Any"))
        return false;

    if (!set_global("DEFAULT_PART_THRESHOLD", Ref::steal(PyFloat_FromDouble(3.0))) ||
        !set_global("MODES", interned_tuple({"max", "topk"})) ||
        !set_global("DEFAULT_TOPK", Ref::steal(PyLong_FromLong(3))))
        return false;

    return make_normalise_strings() && define(std_from_params_spec) && define(z_of_spec) &&
           make_score_strings() && define(part_score_spec) &&
           make_record_strings() && set_global("Fused", make_fused_class()) &&
           make_verdict_strings() && define(fuse_spec) &&
           set_global("__test__", Ref::steal(PyDict_New()));
}

// The one reset after a failed load: what the load set, layer by layer, so that
// the next import starts afresh. Each body drops what it remembers between calls;
// the frame forgets the module and its namespace. The
// strings and constants each file made stay (they are the same for every load), as
// do the recorded interpreter, the builtins fetched and the function type.
void forget_failed_load() noexcept {
    forget_normalise_lookups();
    forget_verdict_lookups();
    forget_module();
}

int exec_module(PyObject* module) noexcept { return execute_module(module, run_statements, forget_failed_load); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if defined(Py_GIL_DISABLED)
    // Every call reads what other threads may change under critical sections, and
    // what the process keeps is made at load: the GIL stays off on import.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "fusion",
    module_doc,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace dorla

PyMODINIT_FUNC PyInit_fusion() { return PyModuleDef_Init(&dorla::module_def); }
