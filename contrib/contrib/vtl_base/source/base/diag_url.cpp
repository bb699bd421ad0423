#include <memory>

#include "vtl/diag.h"
#include "vtl/url.h"

namespace vtl::diag {

// User information (a password, a token) never reaches a log line: the parts written are LOG_PARTS.
Formatter& Formatter::PutURL(const URL& url) {
    const uint32_t mask = URL::LOG_PARTS;
    size_t length = url.Format(nullptr, 0, mask);
    char local[128];
    std::unique_ptr<char[]> heap;
    char* text = local;
    if (length >= sizeof local) {
        heap.reset(new char[length + 1]);
        text = heap.get();
    }
    url.Format(text, length + 1, mask);
    text[length] = '\0';
    return PutString(text);
}

}  // namespace vtl::diag
