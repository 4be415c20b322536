// The module's process-wide state and its one reset.
#include "frame/state.hpp"

namespace dorla {

State state;

void forget_failed_load() noexcept {
    state.names.forget();
    state.globals.clear();
    state.module.clear();
}

}  // namespace dorla
