// part_score: the z values of one object folded into one object score.
#pragma once

#include "frame/function.hpp"

namespace dorla {

// Makes the words and constants part_score uses, once per process; called at
// load before the module creates the function. False with the exception set.
bool make_score_words() noexcept;

extern const FunctionSpec part_score_spec;

// The body of part_score run on (dict.values(), mode, topk), with the line for a
// traceback entry; the values view is made only when the steps need a real one.
// `first_max`, when given, is the first of the largest values in the dict's order,
// all of them exact floats without NaN, as the caller that filled it knows.
PyObject* part_score_of_values(PyObject* dict, PyObject* mode, PyObject* topk, int& line,
                               PyObject* first_max = nullptr) noexcept;

}  // namespace dorla
