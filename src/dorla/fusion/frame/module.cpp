// PyInit_fusion: the module definition, the create and execute steps and their load guards.
#include "frame/py.hpp"

#include <cstdint>
#include <initializer_list>

#include "bodies/normalise.hpp"
#include "bodies/record.hpp"
#include "bodies/score.hpp"
#include "bodies/verdict.hpp"
#include "frame/compat.hpp"
#include "frame/function.hpp"
#include "frame/state.hpp"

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

constexpr int kCompiledMajor = compat::kBuiltMajor;
constexpr int kCompiledMinor = compat::kBuiltMinor;

// The line of the traceback entry a failed execute step adds.
constexpr int kInitLine = 1;

// The marker left in the recorded interpreter's own dict. Its ID alone cannot tell a
// main interpreter finalised and initialised again in the same process from the
// first one: it gets the same ID (and the same state struct). Every interpreter
// starts with an empty dict of its own and drops it when finalised, so the marker
// is found in the recorded interpreter only.
constexpr const char kMarker[] = "dorla.fusion.recorded_interpreter";

// The current interpreter's own dict (borrowed); MemoryError when it cannot be made.
PyObject* interpreter_dict() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) PyErr_NoMemory();
    return dict;
}

// Leaves the marker, a capsule of this module's own address, in the current interpreter.
bool mark_interpreter() noexcept {
    PyObject* dict = interpreter_dict();
    if (!dict) return false;
    Ref marker = Ref::steal(PyCapsule_New(&state.recorded_interpreter, kMarker, nullptr));
    return marker && PyDict_SetItemString(dict, kMarker, marker.get()) == 0;
}

// 1 when the current interpreter carries the marker, 0 when not, -1 with an exception set.
int is_marked() noexcept {
    PyObject* dict = interpreter_dict();
    if (!dict) return -1;
    Ref key = Ref::steal(PyUnicode_FromString(kMarker));
    if (!key) return -1;
    PyObject* marker = PyDict_GetItemWithError(dict, key.get());
    if (!marker) return PyErr_Occurred() ? -1 : 0;
    return PyCapsule_IsValid(marker, kMarker) && PyCapsule_GetPointer(marker, kMarker) == &state.recorded_interpreter;
}

// --- Create step --------------------------------------------------------------

// Copies spec.<attribute> to module.<target>; a missing attribute is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute, const char* target,
                         bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) return true;
    return PyObject_SetAttrString(module, target, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1 && PyErr_Occurred()) return nullptr;
    if (state.recorded_interpreter == -1) {
        // Recorded only with its marker in place, so a failure here retries.
        if (!mark_interpreter()) return nullptr;
        state.recorded_interpreter = interpreter;
    } else {
        int same = state.recorded_interpreter == interpreter ? is_marked() : 0;
        if (same < 0) return nullptr;
        if (!same) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter "
                            "per process.");
            return nullptr;
        }
    }
    if (state.module) return Ref::borrow(state.module.get()).release();

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (!copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attribute(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true))
        return nullptr;
    return module.release();
}

// --- Execute step -------------------------------------------------------------

bool bind(PyObject* name, Ref value) noexcept {
    return value && PyDict_SetItem(state.globals.get(), name, value.get()) == 0;
}

bool bind(const char* name, Ref value) noexcept {
    return value && PyDict_SetItemString(state.globals.get(), name, value.get()) == 0;
}

// import NAME, or from NAME import ... with a fromlist, as the statement does it.
Ref import_name(const char* dotted, PyObject* fromlist) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(dotted));
    if (!name) return Ref();
    // A failed lookup (MemoryError) passes on; only a missing entry is "not found".
    PyObject* import = PyDict_GetItemWithError(state.builtins_dict.get(), frame_words.dunder_import);
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    PyObject* globals = state.globals.get();
    if (is_builtin_function(import, "__import__"))
        return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), globals, globals, fromlist, 0));
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) return Ref();
    PyObject* args[] = {name.get(), globals, globals, fromlist, level.get()};
    Ref import_ref = Ref::borrow(import);
    return Ref::steal(PyObject_Vectorcall(import_ref.get(), args, 5, nullptr));
}

// from MODULE import NAME, bound under its own name.
bool import_from(const char* module_name, const char* name) noexcept {
    Ref attribute = Ref::steal(PyUnicode_InternFromString(name));
    if (!attribute) return false;
    Ref fromlist = Ref::steal(PyTuple_Pack(1, attribute.get()));
    if (!fromlist) return false;
    Ref module = import_name(module_name, fromlist.get());
    if (!module) return false;
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attribute.get()));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", attribute.get());
        return false;
    }
    return bind(attribute.get(), std::move(value));
}

// Fetches one of sum, sorted and round from builtins, for the life of the process.
bool fetch_builtin(Held& slot, PyObject* name) noexcept {
    Ref found = found_or_name_error(PyDict_GetItemWithError(state.builtins_dict.get(), name), name);
    if (!found) return false;
    slot.set(std::move(found));
    return true;
}

bool define(const FunctionSpec& spec) noexcept { return bind(spec.name, make_function(spec)); }

// The tuple of the interned `texts`, in order.
Ref interned_tuple(std::initializer_list<const char*> texts) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return Ref();
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* word = PyUnicode_InternFromString(text);
        if (!word) return Ref();
        PyTuple_SET_ITEM(tuple.get(), i++, word);
    }
    return tuple;
}

// The built-ins, then the module's statements in order; each body makes its own
// words just before the module creates its functions.
bool run_statements() noexcept {
    if (!make_frame_words() || !make_function_type()) return false;
    const FrameWords& words = frame_words;
    if (!fetch_builtin(state.sum, words.sum) || !fetch_builtin(state.sorted, words.sorted) ||
        !fetch_builtin(state.round, words.round))
        return false;
    state.sum_is_builtin = is_builtin_function(state.sum.get(), "sum");
    state.sorted_is_builtin = is_builtin_function(state.sorted.get(), "sorted");
    state.round_is_builtin = is_builtin_function(state.round.get(), "round");

    if (!bind("math", import_name("math", Py_None)) || !import_from("collections.abc", "Iterable") ||
        !import_from("dataclasses", "dataclass") || !import_from("typing", "Any"))
        return false;

    if (!bind("DEFAULT_PART_THRESHOLD", Ref::steal(PyFloat_FromDouble(3.0))) ||
        !bind("MODES", interned_tuple({"max", "topk"})) || !bind("DEFAULT_TOPK", Ref::steal(PyLong_FromLong(3))))
        return false;

    return make_normalise_words() && define(std_from_params_spec) && define(z_of_spec) &&
           make_score_words() && define(part_score_spec) &&
           make_record_words() && bind("Fused", make_fused_class()) &&
           make_verdict_words() && define(fuse_spec) &&
           bind("__test__", Ref::steal(PyDict_New()));
}

// Clears what a failed execute step recorded, so the next import starts afresh.
int fail_execute(bool add_entry) noexcept {
    // Some interpreter calls (type creation from a spec among them) fail without an
    // exception when memory runs out.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    if (add_entry) compat::add_traceback_entry("init dorla.fusion", "src/dorla/fusion", kInitLine);
    forget_failed_load();
    return -1;
}

int exec_module(PyObject* module) noexcept {
    // 1. One module instance per process.
    if (state.module) {
        if (state.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'fusion' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // 2. Record it.
    state.module.set(Ref::borrow(module));
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) return fail_execute(false);
    state.globals.set(Ref::borrow(globals));

    // 3. __builtins__ is the builtins module itself.
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return fail_execute(false);
    PyObject* builtins_dict = PyModule_GetDict(builtins.get());
    if (!builtins_dict) return fail_execute(false);
    state.builtins_dict.set(Ref::borrow(builtins_dict));
    state.builtins.set(Ref::borrow(builtins.get()));
    if (PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) return fail_execute(false);

    // 4. Warn when the running interpreter is not the one compiled against.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major != kCompiledMajor || minor != kCompiledMinor) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             kCompiledMajor, kCompiledMinor, "dorla.fusion", "does not match", major, minor) < 0)
            return fail_execute(false);
    }

    // 5. The built-ins and the module's statements.
    if (!run_statements()) return fail_execute(true);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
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
