// The frame's strings.
#include "frame/interned_strings.hpp"

namespace dorla {

// Defines the storage shared by the frame's files and fills it from one table; its members stay
// null until make_frame_strings first succeeds.
FrameStrings frame_strings;

namespace {

using Strings = FrameStrings;  // the struct the table's entries name
constexpr InternedString<Strings> kFrameStrings[] = {DORLA_FRAME_STRINGS(DORLA_STRING_ENTRY)};

}  // namespace

bool make_frame_strings() noexcept { return make_strings_once(frame_strings, kFrameStrings); }

Ref interned_tuple(std::initializer_list<const char*> texts) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return Ref();
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* interned = PyUnicode_InternFromString(text);
        if (!interned) return Ref();
        // The tuple steals this reference, so an early return above releases the strings stored so
        // far along with it; slots not yet filled are null, which tuple deallocation accepts.
        PyTuple_SET_ITEM(tuple.get(), i++, interned);
    }
    return tuple;
}

}  // namespace dorla
