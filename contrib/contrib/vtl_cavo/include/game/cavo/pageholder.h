// Page holders: where a handler that keeps pages of data resident parks references for one reader, so the
// pages live while the reader does. Every holder of the process is entered in one registry from the end of
// its construction to the start of its destruction. A holder's mutex guards its entries; the registry's
// mutex guards the list, and is never taken while a holder's mutex is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace cavo {

// A reference-counted page; the last Release calls Destroy.
class IPage {
public:
    virtual ~IPage() = default;
    virtual void Destroy() = 0;

    void AddRef() { m_count.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }

private:
    std::atomic<uint32_t> m_count{0};
};

// One parked page: three words for the handler's own use and the page.
struct PageEntry {
    uintptr_t words[3] = {};
    IPage* page = nullptr;
};

class PageHolder {
public:
    PageHolder();
    ~PageHolder();
    PageHolder(const PageHolder&) = delete;
    PageHolder& operator=(const PageHolder&) = delete;

    // Parks page (taking a reference) with the handler's words.
    void Add(IPage* page, uintptr_t word0 = 0, uintptr_t word1 = 0, uintptr_t word2 = 0);
    // Releases every parked page and frees the entries.
    void Clear();
    size_t EntryCount();

private:
    friend class PageHolderRegistry;

    std::mutex m_mutex;
    PageEntry** m_entries = nullptr;  // guarded by m_mutex; null slots are skipped
    uint32_t m_count = 0;             // slots in use, guarded by m_mutex
    uint32_t m_capacity = 0;          // slots of m_entries, guarded by m_mutex
    // The holder's place in the registry, guarded by the registry's mutex; both null when not registered.
    struct Link {
        Link* next = nullptr;
        Link* previous = nullptr;
        bool IsLinked() const { return next != nullptr; }
    };
    Link m_link;
};

// The process-wide list of live holders, built on first use.
class PageHolderRegistry {
public:
    static PageHolderRegistry& Instance();

    size_t Count();
    bool Contains(const PageHolder* holder);

    // Unlinks every holder still linked (the holders themselves stay).
    ~PageHolderRegistry();

private:
    friend class PageHolder;
    PageHolderRegistry();
    void Append(PageHolder* holder);
    void Unlink(PageHolder* holder);

    std::mutex m_mutex;
    PageHolder::Link m_head;  // circular list; links to itself when empty; guarded by m_mutex
};

}  // namespace cavo
