// Named capabilities that a caller may ask a file or tree about, each a bit of a 64-bit mask given out by a
// process-wide registry (bits 1 to 63, in order of first use; bit 0 is never given).
// The registry is guarded by its own mutex and built on first use with "random-access", "short-read" and
// "resident-only" first, so those always hold bits 1, 2 and 3.
#pragma once

#include <cstdint>

namespace cavo {

class FileOptions {
public:
    // The mask of name (case-sensitive), registering it when new; 0 once the 63 bits are taken.
    explicit FileOptions(const char* name);

    uint64_t GetMask() const { return m_mask; }
    bool operator==(const FileOptions& other) const { return m_mask == other.m_mask; }

    static const FileOptions& RandomAccess();  // mask 2
    static const FileOptions& ShortRead();     // mask 4
    static const FileOptions& ResidentOnly();  // mask 8

private:
    uint64_t m_mask = 0;
};

namespace detail {
// Forgets every name registered after the three built-in ones; for tests.
void ResetFileOptionsRegistry();
}  // namespace detail

}  // namespace cavo
