// System calls whose result carries the error: the result, or -errno. errno is never read or written,
// so these are right where errno belongs to another thread: in the crash dump's helper, which shares the
// crashing thread's memory and thread area, and in the crashing thread while that helper runs.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform::crash {

#if defined(__x86_64__)
inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}
#else
// Elsewhere through the C library, which goes by errno: not for the dump's helper.
inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    const long result = syscall(number, a, b, c, d, e);
    return result == -1 ? -errno : result;
}
#endif

}  // namespace platform::crash
