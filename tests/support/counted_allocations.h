// SPDX-License-Identifier: MIT
// Counts the heap allocations the calling thread makes, operator new's too
// (it allocates through malloc). Included by one source file of a test
// program: it takes over malloc for the whole program, or, under
// AddressSanitizer, which owns malloc, is told of each by its hook.
#ifndef TOLVO_TEST_COUNTED_ALLOCATIONS_H
#define TOLVO_TEST_COUNTED_ALLOCATIONS_H

#include <cstddef>
#include <cstdlib>

namespace counted {
// Per thread, so that a helper thread of the test does not count against the calls it measures.
inline thread_local long allocations = 0;
}  // namespace counted

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (GCC ships no header of it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
namespace counted {
inline void Allocated(const volatile void*, std::size_t) { ++allocations; }
inline void Freed(const volatile void*) {}
inline const bool kHooked = __sanitizer_install_malloc_and_free_hooks(Allocated, Freed) != 0;
}  // namespace counted
#else
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t n) noexcept {
    ++counted::allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) noexcept {
    ++counted::allocations;
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) noexcept {
    ++counted::allocations;
    return __libc_realloc(p, n);
}
#endif

#endif
