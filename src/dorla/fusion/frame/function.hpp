// The module function type: the calling layer every function of the module shares.
#pragma once

#include "frame/py.hpp"

#include <cstddef>
#include <span>

#include "frame/compat.hpp"

namespace dorla {

inline constexpr int kMaxParams = 4;

enum class ParamKind : unsigned char { positional_or_keyword, keyword_only };

// One parameter: its name, its annotation string and where its default comes from.
struct Param {
    const char* name;
    const char* annotation;
    ParamKind kind = ParamKind::positional_or_keyword;
    const char* literal_default = nullptr;   // a str default, a constant of the function
    const char* captured_default = nullptr;  // a module-level name read once, at creation
};

// A body receives one bound argument per parameter (borrowed, alive for the call)
// and sets `line` to the statement it is at, for the traceback entry of a failure.
using Body = PyObject* (*)(PyObject* const* args, int& line) noexcept;

// Not constexpr, and never defined: a parameter table check that reaches one
// stops the compilation, and the compiler's error names it.
namespace table_error {
void statements_outside_1_to_kMaxStatementLine();
void more_parameters_than_kMaxParams();
void positional_parameter_after_keyword_only();
void required_parameter_after_a_default();
void parameter_with_two_defaults();
}  // namespace table_error

// A parameter table as the function type and its argument binding read it: at most
// kMaxParams entries, the positional-or-keyword ones first, and among those the
// required ones before any with a default.
consteval std::span<const Param> checked(std::span<const Param> params) {
    if (params.size() > static_cast<std::size_t>(kMaxParams)) table_error::more_parameters_than_kMaxParams();
    bool keyword_only_seen = false, default_seen = false;
    for (const Param& param : params) {
        bool has_default = param.literal_default || param.captured_default;
        if (param.literal_default && param.captured_default) table_error::parameter_with_two_defaults();
        if (param.kind == ParamKind::keyword_only) {
            keyword_only_seen = true;
            continue;
        }
        if (keyword_only_seen) table_error::positional_parameter_after_keyword_only();
        if (default_seen && !has_default) table_error::required_parameter_after_a_default();
        default_seen = default_seen || has_default;
    }
    return params;
}

// The statements a body numbers for its traceback entries: 1 to at most this.
inline constexpr int kMaxStatementLine = 16;

consteval int checked_statements(int statements) {
    if (statements < 1 || statements > kMaxStatementLine) table_error::statements_outside_1_to_kMaxStatementLine();
    return statements;
}

// Everything that defines one function; each body file owns its own. Made at
// compile time only, so that its parameter table is checked there.
struct FunctionSpec {
    consteval FunctionSpec(const char* name, const char* qualname, const char* doc, const char* return_annotation,
                           std::span<const Param> params, Body body, int statements)
        : name(name), qualname(qualname), doc(doc), return_annotation(return_annotation), params(checked(params)),
          body(body), statements(checked_statements(statements)) {}

    const char* name;
    const char* qualname;
    const char* doc;  // nullptr: no docstring
    const char* return_annotation;
    std::span<const Param> params;
    Body body;
    int statements;  // the last statement number the body reports
};

// Creates ModuleFunction once per process (kept in the state).
bool make_function_type() noexcept;

// The definition procedure: annotations, the function object, its captured
// defaults (module-level names resolved now). Binding it is the caller's.
Ref make_function(const FunctionSpec& spec) noexcept;

// True when `obj` is a module function made from `spec`: calling it runs that
// body on the bound arguments, and nothing else.
bool is_function_of(PyObject* obj, const FunctionSpec& spec) noexcept;


// Adds the traceback entry of the function made from `spec`, at statement `line`,
// to the pending exception. Its code object is made at load (make_function) and
// kept for the process, so an entry allocates only what the traceback drops.
void add_traceback(const FunctionSpec& spec, int line) noexcept;

// Enters the interpreter's recursion guard for one call of a module function, as
// built-in functions do, so that a function re-entering itself through C alone
// ends in RecursionError instead of exhausting the C stack. False with
// RecursionError set.
inline bool enter_call() noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return false;
    if constexpr (compat::kGuardLevelsPerCall > 1) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) {
            Py_LeaveRecursiveCall();
            return false;
        }
    }
    return true;
}

inline void leave_call() noexcept {
    for (int level = 0; level < compat::kGuardLevelsPerCall; ++level) Py_LeaveRecursiveCall();
}

// The statement a call is at before its body sets one: argument binding, the
// recursion guard.
inline constexpr int kFirstLine = 1;

// Runs `body(line)` as a call of the function made from `spec` runs its body
// once the arguments are bound: inside the recursion guard, and a failed result
// (false or null) gets that function's traceback entry, at the statement the
// body reached.
template <class Run>
auto run_as_call_of(const FunctionSpec& spec, Run&& body) noexcept {
    int line = kFirstLine;
    if (!enter_call()) {
        add_traceback(spec, line);
        return decltype(body(line)){};
    }
    auto result = body(line);
    leave_call();
    if (!result) add_traceback(spec, line);
    return result;
}

}  // namespace dorla
