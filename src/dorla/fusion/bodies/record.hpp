// Fused, the record of one object's verdict, and its method as_details.
#pragma once

#include "frame/function.hpp"

namespace dorla {

// The fields of Fused, in field order: X(name, annotation). The class's
// annotations, the keyword names it is called with and the values it is built
// from all come from this one list.
#define DORLA_FUSED_FIELDS(X)        \
    X(verdict_ng, "bool")            \
    X(score, "float")                \
    X(zs, "dict[str, float]")        \
    X(hard_fails, "list[str]")

// The values one record is built from, one borrowed reference per field.
struct FusedFields {
#define DORLA_FUSED_FIELD_MEMBER(name, annotation) PyObject* name;
    DORLA_FUSED_FIELDS(DORLA_FUSED_FIELD_MEMBER)
#undef DORLA_FUSED_FIELD_MEMBER
};

// The fields' names and annotation strings, in field order.
struct FieldText {
    const char* name;
    const char* annotation;
};
#define DORLA_FUSED_FIELD_TEXT(name, annotation) FieldText{#name, annotation},
inline constexpr FieldText kFusedFields[] = {DORLA_FUSED_FIELDS(DORLA_FUSED_FIELD_TEXT)};
#undef DORLA_FUSED_FIELD_TEXT

// Makes the strings and constants Fused and as_details use, once per process;
// called at load before the module creates the class. False with the exception set.
bool make_record_strings() noexcept;

// Builds the class Fused (with as_details) by the load-time steps; a new reference.
Ref make_fused_class() noexcept;

// Fused(verdict_ng=..., score=..., zs=..., hard_fails=...) on the object currently
// bound as Fused, through the call protocol: whoever watches or changes the class
// sees the call a Python caller would make.
Ref construct_fused(PyObject* fused, const FusedFields& fields) noexcept;

}  // namespace dorla
