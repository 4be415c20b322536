// What the module's statements are made of: each sets a name in the module's
// namespace, as its Python statement would, and is false with the exception set
// when it fails.
#pragma once

#include "frame/ref.hpp"

#include "frame/function.hpp"

namespace dorla {

// Makes what every statement relies on, before the first: the frame's strings, the
// function type, and sum, sorted and round fetched from builtins.
bool prepare_statements() noexcept;

// NAME = value, for a value just made (empty: its failure passes on).
bool set_global(const char* name, Ref value) noexcept;

// import NAME (fromlist None), or the module of from NAME import ... with a
// fromlist, as the statement does it: through the builtins' __import__.
Ref import_name(const char* dotted, PyObject* fromlist) noexcept;

// from MODULE import NAME, set under its own name.
bool import_from(const char* module_name, const char* name) noexcept;

// def NAME(...): the function made from `spec`, set under its name.
bool define(const FunctionSpec& spec) noexcept;

}  // namespace dorla
