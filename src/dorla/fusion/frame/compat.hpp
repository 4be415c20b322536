// The interpreter APIs whose form differs between the supported CPython versions
// (3.11 to 3.15). The only file that tests the version the module is built for.
//
// The private CPython parts the module relies on, each where no public route
// serves; a version that has one uses it:
//   PyFrame_New           the interpreter frame of a traceback entry for a C function
//                         (add_traceback_entry), which PyTraceBack_Here needs:
//                         declared in the headers' non-limited part, undocumented.
//   _PyObject_LookupAttr  getattr without the AttributeError, 3.11 and 3.12;
//                         PyObject_GetOptionalAttr from 3.13.
//   _PyDictView_New       dict.values() made directly, 3.11 and 3.12; from 3.13 the
//                         method itself is called.
//   dict view layout      the dict behind a view (dict_of_view): no function gives it
//                         (the views' `mapping` is a proxy made per read). The struct is
//                         in the headers up to 3.12 and mirrored here from 3.13; CMake
//                         checks the mirror against the interpreter it builds for.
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

#include <frameobject.h>  // PyFrame_New

#include <cstddef>
#include <cstdint>

#include "frame/interned_strings.hpp"

namespace dorla::compat {

// The interpreter the module was built for, as the version check on load reports it.
inline constexpr int kBuiltMajor = PY_MAJOR_VERSION;
inline constexpr int kBuiltMinor = PY_MINOR_VERSION;

// The levels of the interpreter's recursion guard one call takes. 3.11 to 3.13
// count C levels against a fixed limit (3.13's Py_C_RECURSION_LIMIT). One call's
// C stack frames and the interpreter's between two nested calls take up to about 2 KB of
// C stack: where the guard allows more than 3,000 C levels (5,000 in the default
// 8 MB stack of 3.13), a call counts as two. From 3.14 the guard measures the C
// stack itself (Py_C_RECURSION_LIMIT is gone), so one level a call is exact.
#if defined(Py_C_RECURSION_LIMIT)
inline constexpr int kGuardLevelsPerCall = Py_C_RECURSION_LIMIT > 3000 ? 2 : 1;
#else
inline constexpr int kGuardLevelsPerCall = 1;
#endif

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
    return PyObject_CallMethodNoArgs(dict, frame_strings.values);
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
// window still sees the old entry. There every lookup is made afresh, and so it is
// on free-threaded builds: another thread may store into the dict between the
// version's read and the pointer's, and free the value before it is taken, and
// filling a remembered entry would be a write that every calling thread makes.
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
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

// --- Free-threaded builds ------------------------------------------------------
// Without the GIL (Py_GIL_DISABLED, 3.13 on) another thread may change a caller's
// list or dict while a call reads it. Its storage is read directly only inside the
// container's critical section, and an item kept past that read is taken as a new
// reference in the same step; a section is never held across code of the user's,
// which may block or take other sections. With the GIL all of this compiles to the
// plain reads: a call holds the GIL from one element read to the next.
#if defined(Py_GIL_DISABLED)
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// Holds the critical section of `container` (nullptr: none) for its scope, on
// free-threaded builds; nothing with the GIL.
class CriticalSection {
public:
#if defined(Py_GIL_DISABLED)
    explicit CriticalSection(PyObject* container) noexcept : held_(container != nullptr) {
        if (held_) PyCriticalSection_Begin(&section_, container);
    }
    ~CriticalSection() {
        if (held_) PyCriticalSection_End(&section_);
    }
#else
    explicit CriticalSection(PyObject*) noexcept {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#if defined(Py_GIL_DISABLED)
    PyCriticalSection section_;
    bool held_;
#endif
};

// dict[key] for a dict, as a new reference taken in the lookup itself
// (PyDict_GetItemRef); nullptr when absent, or with the exception set on error, as
// PyDict_GetItemWithError reports. With the GIL the borrowed lookup is as good,
// and is what 3.11 and 3.12 have.
inline Ref dict_item_ref(PyObject* dict, PyObject* key) noexcept {
#if defined(Py_GIL_DISABLED)
    PyObject* found = nullptr;
    PyDict_GetItemRef(dict, key, &found);
    return Ref::steal(found);
#else
    return Ref::borrow(PyDict_GetItemWithError(dict, key));
#endif
}

// dict.get(key, fallback) for a dict, as dict_item_ref takes it; empty with the
// exception set on error.
[[gnu::always_inline]] inline Ref dict_get(PyObject* dict, PyObject* key, PyObject* fallback) noexcept {
#if defined(Py_GIL_DISABLED)
    PyObject* found = nullptr;
    int status = PyDict_GetItemRef(dict, key, &found);
    return status == 0 ? Ref::borrow(fallback) : Ref::steal(found);
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (!found) {
        if (PyErr_Occurred()) return Ref();
        found = fallback;
    }
    return Ref::borrow(found);
#endif
}

// Item `index` of an exact list, below a length read just before, as a new
// reference. Without the GIL another thread may have shortened the list since:
// then empty, with nothing set, as the list's iterator ends there.
inline Ref list_item_ref(PyObject* list, Py_ssize_t index) noexcept {
#if defined(Py_GIL_DISABLED)
    Ref item = Ref::steal(PyList_GetItemRef(list, index));
    if (!item) PyErr_Clear();  // only the IndexError of a shortened list
    return item;
#else
    return Ref::borrow(PyList_GET_ITEM(list, index));
#endif
}

// The length of an exact list or tuple read outside its critical section: on
// free-threaded builds a list's length is stored atomically, and read so.
inline Py_ssize_t sequence_size(PyObject* sequence) noexcept {
#if defined(Py_GIL_DISABLED)
    return _Py_atomic_load_ssize_relaxed(&reinterpret_cast<PyVarObject*>(sequence)->ob_size);
#else
    return Py_SIZE(sequence);
#endif
}

// The object published in `slot` by publish_once (borrowed), or nullptr before.
inline PyObject* load_published(PyObject* const* slot) noexcept {
#if defined(Py_GIL_DISABLED)
    return static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(slot));
#else
    return *slot;
#endif
}

// Leaves `made` in `slot` unless some object is there already (another thread's,
// or one that code run while `made` was built put there), and returns the one
// left there (borrowed: the slot holds it for good); `made` is dropped if not it.
inline PyObject* publish_once(PyObject** slot, Ref made) noexcept {
#if defined(Py_GIL_DISABLED)
    void* expected = nullptr;
    if (_Py_atomic_compare_exchange_ptr(slot, &expected, made.get())) return made.release();
    return static_cast<PyObject*>(expected);
#else
    if (!*slot) *slot = made.release();
    return *slot;
#endif
}

// --- Traceback entries ----------------------------------------------------------
// A C function's entry is an interpreter frame of an empty code object named after
// it, whose first line is the entry's line; PyTraceBack_Here adds it to the pending
// exception. The code object is the caller's to make once and keep: the frame and
// its empty namespace go with the traceback. (The interpreter's _PyTraceback_Add
// makes all three per entry, and on free-threaded 3.13 keeps two blocks of every
// entry once a second thread has run.)

// The code object of the entries for `function` in `file` at `line`; a new
// reference, or nullptr with the exception set.
inline Ref new_entry_code(const char* function, const char* file, int line) noexcept {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
}

// Adds the entry for `function` in `file` at `line` to the pending exception, as an
// interpreter frame of `code` (made by new_entry_code; nullptr: one is made for this entry).
// The exception is set aside while the entry is made, which may run the file
// system codec; if that fails, the failure is raised with the exception as its
// context.
inline void add_traceback_entry(PyObject* code, const char* function, const char* file, int line) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
    if (!pending) return;
    auto restore = [pending] { PyErr_SetRaisedException(pending); };
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;
    auto restore = [&] { PyErr_Restore(type, value, traceback); };
#endif
    auto fail = [&restore] {
        PyObject* failure = take_raised_exception();
        restore();
        if (!failure) return;
        PyObject* context = take_raised_exception();
        if (context) PyException_SetContext(failure, context);  // steals
        set_raised_exception(failure);
    };
    Ref made;
    if (!code) {
        made = new_entry_code(function, file, line);
        if (!made) return fail();
        code = made.get();
    }
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return fail();
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
    if (!frame) return fail();
    globals.reset();
    restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace dorla::compat
