// Building a Fused record without the call protocol, where no one can tell.
#pragma once

#include "frame/ref.hpp"

namespace dorla {

// Makes the words the direct construction uses, once per process, keeping the
// record's own tuple of its field names; part of the record's words. False with
// the exception set.
bool make_direct_record_words(PyObject* field_names) noexcept;

// At load, after dataclass(made_cls) returned `decorated`: remembers the class
// when every condition that can be settled once holds (see direct_record.cpp),
// and forgets any class remembered before. Raises nothing.
void remember_made_class(PyObject* dataclass, PyObject* decorated, PyObject* made_cls) noexcept;

// True while a call of `fused` with the field values as keywords would run
// nothing but what construct_directly does, unobserved.
bool constructs_directly(PyObject* fused) noexcept;

// The record built as that call would build it: object.__new__, then each field
// stored through object.__setattr__ in field order. Only where constructs_directly
// said so; `values` holds one borrowed reference per field, in field order.
Ref construct_directly(PyObject* fused, PyObject* const* values) noexcept;

// Forgets the remembered class and drops what the checks hold; part of the reset
// after a failed load.
void forget_made_class() noexcept;

}  // namespace dorla
