// The default assertion report on standard error and its answer.
#include "base/Assert.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/String.h"
#include "platform/ascii.h"
#include "platform/process.h"

namespace qmr {

std::atomic<assert_handler_t> assert_handler{default_assert_handler};

namespace {

std::atomic<assert_answer> g_answer{assert_answer::none};
std::mutex g_reportLock;  // one report at a time
// Lets an assertion that fails while this thread is reporting return at once; otherwise it would
// wait for g_reportLock, which the thread itself holds.
thread_local bool t_inHandler = false;

assert_answer ParseAnswer(const char* text) {
    if (!text) return assert_answer::none;
    char word[32];
    Quillmar::String::Copy(word, text, sizeof(word));
    Quillmar::String::ToLower(word);
    if (!strcmp(word, "debug")) return assert_answer::debug;
    if (!strcmp(word, "ignore")) return assert_answer::ignore;
    if (!strcmp(word, "ignore-always") || !strcmp(word, "ignore always") || !strcmp(word, "always"))
        return assert_answer::ignore_always;
    if (!strcmp(word, "exit")) return assert_answer::exit;
    return assert_answer::none;
}

// Asks on the controlling terminal; Ignore when it gives no usable answer.
assert_answer AskTerminal(bool canIgnoreAlways) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return assert_answer::ignore;
    assert_answer answer = assert_answer::none;
    while (answer == assert_answer::none) {
        std::fprintf(tty, canIgnoreAlways ? "[D]ebug, [I]gnore, Ignore [A]lways, [E]xit? "
                                          : "[D]ebug, [I]gnore, [E]xit? ");
        std::fflush(tty);
        char line[16];
        // End of input or a read error counts as ignore, or the loop would ask forever.
        if (!std::fgets(line, sizeof(line), tty)) {
            answer = assert_answer::ignore;
            break;
        }
        switch (platform::LowerAscii(line[0])) {
            case 'd':
                answer = assert_answer::debug;
                break;
            case 'i':
                answer = assert_answer::ignore;
                break;
            case 'a':
                // Without a flag byte to remember the choice, the answer stays none and the
                // question is asked again.
                if (canIgnoreAlways) answer = assert_answer::ignore_always;
                break;
            case 'e':
                answer = assert_answer::exit;
                break;
            default:
                break;
        }
    }
    std::fclose(tty);
    return answer;
}

// The first source with an answer wins: set_default_assert_answer, then QMR_ASSERT, then the user,
// who is asked only when standard input and standard error are both terminals.
assert_answer Answer(bool canIgnoreAlways) {
    assert_answer answer = g_answer.load();
    if (answer == assert_answer::none) answer = ParseAnswer(std::getenv("QMR_ASSERT"));
    if (answer == assert_answer::none) {
        answer = isatty(STDIN_FILENO) && isatty(STDERR_FILENO) ? AskTerminal(canIgnoreAlways)
                                                               : assert_answer::ignore;
    }
    return answer;
}

// Looks the name up once and keeps it in a static buffer; the caller holds g_reportLock, which
// keeps two threads from filling it together.
const char* ProgramName() {
    static char name[256];
    if (!name[0]) {
        const std::string path = platform::OwnExecutablePath();
        Quillmar::String::Copy(name, Quillmar::String::FindFileName(path.c_str()), sizeof(name));
    }
    return name;
}

}  // namespace

void set_default_assert_answer(assert_answer answer) { g_answer.store(answer); }

// Returns true when the caller should raise a trap and false when execution goes on; the exit
// answer doesn't return.
bool default_assert_handler(const char* caption, const char* expression, const char* message,
                            const char* file, int line, unsigned char* ignoreAlways) {
    if (ignoreAlways && __atomic_load_n(ignoreAlways, __ATOMIC_RELAXED)) return false;
    if (t_inHandler) return false;
    t_inHandler = true;
    assert_answer answer;
    {
        // Held through the question too, so another thread's report can't come between this one
        // and its answer.
        std::lock_guard<std::mutex> lock(g_reportLock);
        char lineText[12];
        utoa(static_cast<uint32_t>(line), lineText);
        std::fprintf(stderr, "%s: %s\nFilename: %s\nLine: %s\nExpression: %s\nMessage: %s\n",
                     caption ? caption : "", ProgramName(), Quillmar::String::FindFileName(file), lineText,
                     expression ? expression : "", message ? message : "");
        std::fflush(stderr);
        answer = Answer(ignoreAlways != nullptr);
    }
    t_inHandler = false;
    switch (answer) {
        case assert_answer::ignore:
            return false;
        case assert_answer::ignore_always:
            if (ignoreAlways) __atomic_store_n(ignoreAlways, 1, __ATOMIC_RELAXED);
            return false;
        case assert_answer::exit:
            std::abort();
        default:
            return true;
    }
}

// Reads the handler once, so the pointer tested is the one called; with a null handler a failed
// assertion does nothing.
void report_assert(const char* expression, const char* message, const char* file, int line,
                   unsigned char* ignoreAlways) {
    assert_handler_t handler = assert_handler.load();
    if (handler && handler("Assertion Failed", expression, message, file, line, ignoreAlways)) raise(SIGTRAP);
}

// Returns the full length of src, so a result of size or more means the text was cut: size 4 and
// "hello" store "hel" and return 5. Size 0 writes nothing.
size_t strlcpy(char* dst, size_t size, const char* src) {
    size_t length = std::strlen(src);
    if (size > 0) {
        size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}

// Returns the length the joined text would need: "ab" in a buffer of 4 plus "cde" becomes "abc"
// and returns 5. When dst has no terminator within size it is left unchanged.
size_t strlcat(char* dst, size_t size, const char* src) {
    size_t have = strnlen(dst, size);
    if (have == size) return size + std::strlen(src);
    return have + strlcpy(dst + have, size - have, src);
}

// Digits come out lowest first and are copied back in reverse: 305 is gathered as 5, 0, 3. Returns
// the position of the terminator, not the start, so more text can follow there. out needs up to 11
// bytes.
char* utoa(uint32_t value, char* out) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *out++ = digits[--n];
    *out = '\0';
    return out;
}

}  // namespace qmr
