/*
 * Turns file option names into 64-bit masks with at most one bit set. Constructing a FileOptions
 * asks one process-wide registry for the mask of its name, and the registry assigns a bit the
 * first time it sees that name. The three accessors keep their objects in function statics, so
 * they look their names up once. A mutex guards the map and the counter.
 */
#include "cavo/fileoptions.h"

#include <map>
#include <mutex>
#include <string>

#include "cavo/contract.h"

namespace cavo {
namespace {

constexpr uint32_t kFirstBit = 1;
constexpr uint32_t kLastBit = 63;
const char* const kBuiltInNames[] = {"random-access", "short-read", "resident-only"};

class Registry {
public:
    Registry() { Reset(); }

    uint64_t MaskOf(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return MaskOfLocked(name == nullptr ? "" : name);
    }

    // Registers the built-in names first and in array order, so they get bits 1, 2 and 3 (masks 2,
    // 4 and 8) again and the objects cached by the accessors still match.
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bits.clear();
        m_nextBit = kFirstBit;
        for (const char* name : kBuiltInNames) MaskOfLocked(name);
    }

private:
    // The caller must hold m_mutex, which is not recursive. Once bits 1 to 63 are used up, a new
    // name gets mask 0, while known names still resolve.
    uint64_t MaskOfLocked(const std::string& name) {
        auto found = m_bits.find(name);
        if (found != m_bits.end()) return uint64_t{1} << found->second;
        if (!CAVO_CHECK(m_nextBit <= kLastBit)) return 0;
        uint32_t bit = m_nextBit++;
        m_bits.emplace(name, bit);
        return uint64_t{1} << bit;
    }

    std::mutex m_mutex;
    std::map<std::string, uint32_t> m_bits;  // guarded by m_mutex
    uint32_t m_nextBit = kFirstBit;          // guarded by m_mutex
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

FileOptions::FileOptions(const char* name) : m_mask(GetRegistry().MaskOf(name)) {}

const FileOptions& FileOptions::RandomAccess() {
    static const FileOptions options("random-access");
    return options;
}

const FileOptions& FileOptions::ShortRead() {
    static const FileOptions options("short-read");
    return options;
}

const FileOptions& FileOptions::ResidentOnly() {
    static const FileOptions options("resident-only");
    return options;
}

namespace detail {
void ResetFileOptionsRegistry() { GetRegistry().Reset(); }
}  // namespace detail

}  // namespace cavo
