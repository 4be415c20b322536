// The C library symbol versions this extension binds to, so that one binary loads on
// every glibc from 2.28 on. The build puts this header first in every unit (the
// compiler's -include), ahead of any header that declares what it pins.
//
// glibc 2.29 gave pow a new default version when it dropped the wrapper kept for the
// old SVID error handling; a unit built against newer headers binds pow@GLIBC_2.29
// and refuses to load on 2.28. The base version is still exported and, from 2.28 on,
// wraps the same pow code, with errno set as the standard says: binding it changes
// where the binary loads, not what it computes (the kernel tests compare its squares
// bit for bit with the interpreter's float power on each platform).
#pragma once

// The C library's identification macros come from <features.h>; without it
// __GLIBC__ is not yet defined here and nothing would be pinned.
#if __has_include(<features.h>)
#include <features.h>
#endif

#if defined(__GLIBC__)
#if defined(__x86_64__)
__asm__(".symver pow,pow@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pow,pow@GLIBC_2.17");
#endif
#endif
