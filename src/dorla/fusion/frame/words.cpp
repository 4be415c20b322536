// The frame's words.
#include "frame/words.hpp"

namespace dorla {

FrameWords frame_words;

namespace {

using Words = FrameWords;  // the struct the table's entries name
constexpr Word<Words> kFrameWords[] = {DORLA_FRAME_WORDS(DORLA_WORD_ENTRY)};

}  // namespace

bool make_frame_words() noexcept { return make_words_once(frame_words, kFrameWords); }

}  // namespace dorla
