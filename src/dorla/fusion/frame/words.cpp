// The frame's words.
#include "frame/words.hpp"

namespace dorla {

FrameWords frame_words;

namespace {

using Words = FrameWords;  // the struct the table's entries name
constexpr Word<Words> kFrameWords[] = {DORLA_FRAME_WORDS(DORLA_WORD_ENTRY)};

}  // namespace

// A filled first slot stands for the whole table, so later calls return true without interning
// anything again.
bool make_frame_words() noexcept { return make_words_once(frame_words, kFrameWords); }

Ref interned_tuple(std::initializer_list<const char*> texts) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return Ref();
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* word = PyUnicode_InternFromString(text);
        // Dropping the part-filled tuple releases the words already stored; slots still null are
        // skipped.
        if (!word) return Ref();
        // The tuple takes over word's reference, so none is dropped here.
        PyTuple_SET_ITEM(tuple.get(), i++, word);
    }
    return tuple;
}

}  // namespace dorla
