// The support runtime's assertions: a failed check calls the process-wide handler, which by default
// reports on standard error and answers as the setting, the QMR_ASSERT environment variable or the
// terminal says; plus the bounded text helpers it uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qmr {

// (caption, expression, message or null, source file, line, ignore-always byte or null). True asks the
// caller to break into the debugger. Each assertion site owns its ignore-always byte, zero at start.
using assert_handler_t = bool (*)(const char* caption, const char* expression, const char* message,
                                  const char* file, int line, unsigned char* ignoreAlways);

// The handler in use; tests install their own.
extern std::atomic<assert_handler_t> assert_handler;

// Writes caption, expression, message, file and line to standard error, then answers:
//   Debug → true; Ignore → false; Ignore Always → sets the site's byte, false; Exit → abort().
// The answer comes from set_default_assert_answer, else from QMR_ASSERT ("debug", "ignore",
// "ignore-always", "exit"), else from a prompt when a terminal is attached, else Ignore. A site whose
// byte is set, or a thread already inside the handler, gets false at once; one report at a time.
bool default_assert_handler(const char* caption, const char* expression, const char* message,
                            const char* file, int line, unsigned char* ignoreAlways);

enum class assert_answer { none, debug, ignore, ignore_always, exit };
// The setting the default handler answers from; none lets the environment or the terminal decide.
void set_default_assert_answer(assert_answer answer);

// Calls the handler in use; raises SIGTRAP when it asks for the debugger.
void report_assert(const char* expression, const char* message, const char* file, int line,
                   unsigned char* ignoreAlways);

// Returns strlen(src); copies at most size - 1 bytes and terminates (nothing when size is 0).
size_t strlcpy(char* dst, size_t size, const char* src);
// Returns the length the result would have had; appends what fits.
size_t strlcat(char* dst, size_t size, const char* src);
// The decimal digits of value and a NUL (at most 11 bytes); returns the position of the NUL.
char* utoa(uint32_t value, char* out);

}  // namespace qmr

#define QMR_ASSERT_MSG(expression, message)                                                      \
    do {                                                                                         \
        if (!(expression)) {                                                                     \
            static unsigned char qmr_assert_ignore_ = 0;                                         \
            ::qmr::report_assert(#expression, message, __FILE__, __LINE__, &qmr_assert_ignore_); \
        }                                                                                        \
    } while (0)
#define QMR_ASSERT(expression) QMR_ASSERT_MSG(expression, nullptr)
