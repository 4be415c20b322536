// part_score: the z values of one object folded into one object score.
#pragma once

#include "frame/function.hpp"

namespace dorla {

// Makes the strings and constants part_score uses, once per process; called at
// load before the module creates the function. False with the exception set.
bool make_score_strings() noexcept;

extern const FunctionSpec part_score_spec;

// What fuse knows of the dict of z values it filled, when it knows it: the first of
// the largest values in the dict's order, every value an exact float without NaN,
// each stored once under a new exact str key and none replaced since. Nothing can
// vouch for a dict's contents without walking it but the code that made every store
// into it and kept count: that code, and only it, makes one, through
// vouched_by_own_stores. Empty (item() null) when not known.
class FirstMaxOfStoredFloats {
public:
    static FirstMaxOfStoredFloats vouched_by_own_stores(PyObject* item) noexcept {
        return FirstMaxOfStoredFloats(item);
    }
    PyObject* item() const noexcept { return item_; }  // borrowed: the dict holds it

private:
    explicit FirstMaxOfStoredFloats(PyObject* item) noexcept : item_(item) {}
    PyObject* item_;
};

// The body of part_score run on (dict.values(), mode, topk), with the line for a
// traceback entry; the values view is made only when the steps need a real one.
// `first_max` spares the walk of the default mode when it is known.
PyObject* part_score_of_values(PyObject* dict, PyObject* mode, PyObject* topk, int& line,
                               FirstMaxOfStoredFloats first_max) noexcept;

}  // namespace dorla
