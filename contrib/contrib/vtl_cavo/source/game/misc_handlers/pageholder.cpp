/*
 * Holds references to pages, each with three words of data, and keeps a process-wide list of the
 * holders themselves. A holder joins the list when constructed and leaves it when destroyed. One
 * mutex per holder guards its entries, and the registry's mutex guards the links of every holder.
 * The list is circular with m_head as a sentinel, so linking and unlinking need no special case at
 * the ends.
 */
#include "cavo/pageholder.h"

#include "cavo/contract.h"

namespace cavo {

PageHolder::PageHolder() { PageHolderRegistry::Instance().Append(this); }

PageHolder::~PageHolder() {
    Clear();
    PageHolderRegistry::Instance().Unlink(this);
}

void PageHolder::Add(IPage* page, uintptr_t word0, uintptr_t word1, uintptr_t word2) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count == m_capacity) {
        // Capacity goes 0, 4, 8, 16, so the fifth Add moves four pointers into an array of eight.
        // The entries themselves stay at their addresses.
        const uint32_t capacity = m_capacity == 0 ? 4 : m_capacity * 2;
        auto** grown = new PageEntry*[capacity]();
        for (uint32_t i = 0; i < m_count; ++i) grown[i] = m_entries[i];
        delete[] m_entries;
        m_entries = grown;
        m_capacity = capacity;
    }
    // The holder takes its own reference, which Clear gives back; page must not be null.
    page->AddRef();
    m_entries[m_count++] = new PageEntry{{word0, word1, word2}, page};
}

void PageHolder::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint32_t i = 0; i < m_count; ++i) {
        PageEntry* entry = m_entries[i];
        if (entry == nullptr) continue;
        if (entry->page != nullptr) entry->page->Release();
        delete entry;
    }
    delete[] m_entries;
    // Resetting the array and both counts lets the holder be filled again and makes a second Clear
    // harmless.
    m_entries = nullptr;
    m_count = 0;
    m_capacity = 0;
}

size_t PageHolder::EntryCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

PageHolderRegistry& PageHolderRegistry::Instance() {
    static PageHolderRegistry registry;
    return registry;
}

PageHolderRegistry::PageHolderRegistry() { m_head.next = m_head.previous = &m_head; }

PageHolderRegistry::~PageHolderRegistry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    PageHolder::Link* link = m_head.next;
    while (link != &m_head) {
        PageHolder::Link* next = link->next;
        // Null links are the state that Unlink also leaves behind for a holder outside the list.
        link->next = link->previous = nullptr;
        link = next;
    }
    m_head.next = m_head.previous = &m_head;
}

void PageHolderRegistry::Append(PageHolder* holder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PageHolder::Link& link = holder->m_link;
    // Linking a holder twice would overwrite its pointers and break the ring around its first
    // place.
    if (!CAVO_CHECK(!link.IsLinked())) return;
    // The old tail is reached through m_head.previous, so that pointer is changed last.
    link.previous = m_head.previous;
    link.next = &m_head;
    m_head.previous->next = &link;
    m_head.previous = &link;
}

void PageHolderRegistry::Unlink(PageHolder* holder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PageHolder::Link& link = holder->m_link;
    if (!link.IsLinked()) return;
    link.previous->next = link.next;
    link.next->previous = link.previous;
    link.next = link.previous = nullptr;
}

size_t PageHolderRegistry::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (PageHolder::Link* link = m_head.next; link != &m_head; link = link->next) ++count;
    return count;
}

bool PageHolderRegistry::Contains(const PageHolder* holder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (PageHolder::Link* link = m_head.next; link != &m_head; link = link->next) {
        // Compares addresses without reading the holder, so the answer depends only on what is in
        // the list.
        if (link == &holder->m_link) return true;
    }
    return false;
}

}  // namespace cavo
