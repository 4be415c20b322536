// The interpreter APIs whose form differs between the supported CPython versions
// (3.11 to 3.15). The only file that tests the version the module is built for.
//
// The private CPython parts the module relies on, each where no public route
// serves; a version that has one uses it:
//   _PyTraceback_Add      a traceback entry for a C function (add_traceback_entry).
//                         PyTraceBack_Here needs a frame, and the only way to make one,
//                         PyFrame_New, is undocumented. Declared in the headers up to
//                         3.12; exported but declared only internally from 3.13, so
//                         declared here, and CMake checks that the interpreter it
//                         builds for still exports it.
//   _PyObject_LookupAttr  getattr without the AttributeError, 3.11 and 3.12;
//                         PyObject_GetOptionalAttr from 3.13.
//   _PyDictView_New       dict.values() made directly, 3.11 and 3.12; from 3.13 the
//                         method itself is called.
//   dict view layout      the dict behind a view (dict_of_view): no function gives it
//                         (the views' `mapping` is a proxy made per read). The struct is
//                         in the headers up to 3.12 and mirrored here from 3.13; CMake
//                         checks the mirror against the interpreter it builds for.
//   _PyDict_NewPresized   a dict sized for its entries up front (bodies/record.cpp);
//                         PyDict_New grows as it is filled.
//   ma_version_tag        a dict's version tag, 3.11 to 3.13 (dict versions, below):
//                         the one proof that a dict is unchanged; no public route
//                         (watchers are told before a store lands). Gone in 3.14,
//                         which looks names up afresh instead.
// Read straight from the structs of the headers' non-limited part, where no function
// gives them: PyCFunctionObject's m_ml and m_self. An interpreter that drops any of
// these fails the build: what the headers declare no longer compiles, and what
// CMake checks stops the configuration.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>

#include "frame/words.hpp"

namespace dorla::compat {

// The interpreter the module was built for, as the version check on load reports it.
inline constexpr int kBuiltMajor = PY_MAJOR_VERSION;
inline constexpr int kBuiltMinor = PY_MINOR_VERSION;

// The levels of the interpreter's recursion guard one call takes. 3.11 to 3.13
// count C levels against a fixed limit (3.13's Py_C_RECURSION_LIMIT). One call's
// frames and the interpreter's between two nested calls take up to about 2 KB of
// C stack: where the guard allows more than 3,000 C levels (5,000 in the default
// 8 MB stack of 3.13), a call counts as two. From 3.14 the guard measures the C
// stack itself (Py_C_RECURSION_LIMIT is gone), so one level a call is exact.
#if defined(Py_C_RECURSION_LIMIT)
inline constexpr int kGuardLevelsPerCall = Py_C_RECURSION_LIMIT > 3000 ? 2 : 1;
#else
inline constexpr int kGuardLevelsPerCall = 1;
#endif

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 on keep it exported but declare it in the internal headers only.
extern "C" PyAPI_FUNC(void) _PyTraceback_Add(const char* funcname, const char* filename, int lineno);
#endif

// A traceback entry for `function` in `file` at `line`, added to the pending exception.
inline void add_traceback_entry(const char* function, const char* file, int line) noexcept {
    _PyTraceback_Add(function, file, line);
}

// getattr(obj, name) without the AttributeError: 1 with a new reference in
// `result`, 0 with nullptr when there is no such attribute, -1 on any other error.
inline int lookup_optional_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// Takes the pending exception (normalised, its traceback attached); nullptr when none.
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception` (a new reference, stolen) the pending exception.
inline void set_raised_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The dict a dict view (an exact dict_values, dict_keys or dict_items) shows;
// nullptr for a view whose dict is gone. The view's layout has not changed since
// 3.0; 3.13 moved its declaration to the internal headers (so mirrored here, and
// checked by CMake against the interpreter built for).
inline PyObject* dict_of_view(PyObject* view) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    struct DictView {
        PyObject_HEAD
        PyDictObject* dv_dict;
    };
    return reinterpret_cast<PyObject*>(reinterpret_cast<DictView*>(view)->dv_dict);
#else
    return reinterpret_cast<PyObject*>(reinterpret_cast<_PyDictViewObject*>(view)->dv_dict);
#endif
}

// dict.values() of an exact dict: the view the method returns.
inline PyObject* new_values_view(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 no longer exports the view constructor; the method makes the same view.
    return PyObject_CallMethodNoArgs(dict, frame_words.values);
#else
    return _PyDictView_New(dict, &PyDictValues_Type);
#endif
}

// True when the running interpreter's built-in sum of floats is compensated (3.12
// on); 3.11 adds them left to right. The running one, not the one built for: the
// load warns about a mismatch and goes on.
inline bool sum_is_compensated() noexcept { return Py_Version >= 0x030C0000; }

// --- Dictionary versions ------------------------------------------------------
// Up to 3.13 every dict carries a version (ma_version_tag, deprecated from 3.12 but
// kept up to date) that each change of the dict (an entry added, replaced or
// removed, the dict cleared or cloned) sets anew from one counter of the
// interpreter, and that a new dict takes from the same counter. A change takes its
// version after any dictionary watcher has been told and stores it with the change
// itself, before dropping what it replaced. So a dict whose version is the one seen
// earlier holds what it held then, whatever code ran in between (watchers told
// before a store, code they run inside that window, anyone unwatching the dict),
// and a dict freed and made again at the same address has another version.
// It follows that such a dict still owns a reference to every value it held then,
// so a pointer read from it at that version can be taken as a new reference for as
// long as the version is unchanged, which lets a remembered lookup own none. That
// holds whatever order the watchers run in: every watcher is told before the store,
// while the dict holds the old value at the old version; a store a watcher makes
// takes a later version from the counter; the store being made takes its version
// only once all watchers have returned, and sets it with the new value before the
// old one is dropped, so the old value's finaliser, and anything it frees, already
// finds the dict at a version no lookup remembered.
// 3.14 removed the field (PEP 699), and nothing else proves a dict unchanged: a
// watcher is told before the store lands, and code run by other watchers in that
// window still sees the old entry. There every lookup is made afresh.
#if PY_VERSION_HEX < 0x030E0000
inline constexpr bool kDictVersions = true;

inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#else
inline constexpr bool kDictVersions = false;

inline std::uint64_t dict_version(PyObject*) noexcept { return 0; }
#endif

}  // namespace dorla::compat
