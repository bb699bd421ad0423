// Thread-local slots over pthread keys. Values of threads the library did not start are registered
// with their destructors and destroyed when those threads end (a pthread key destructor), without a
// limit on the number of such threads.
#include <pthread.h>

#include <vector>

#include "base/Thread.h"
#include "base/Using.h"

namespace Quillmar::ThreadLocalStorage {

namespace {

constexpr int kMaxSlots = 128;

struct ForeignEntry {
    uint32_t m_threadId;
    void* m_value;
    void (*m_destructor)(void*);
    pthread_key_t m_key;
};

// s_tableLock guards the slot table, the foreign entries and the foreign key.
constinit Lock::CriticalSection s_tableLock;
constinit TlsSlot* s_slots[kMaxSlots] = {};
constinit int s_slotCount = 0;
std::vector<ForeignEntry>* s_foreign = nullptr;
constinit bool s_foreignKeyMade = false;
constinit pthread_key_t s_foreignKey = 0;

pthread_key_t KeyOf(uint32_t inverted) { return static_cast<pthread_key_t>(~inverted); }

void ForeignThreadEnds(void*) { RunForeignDestructors(Thread::CurrentThreadId()); }

// Takes the entries of one thread (all threads when all is set) out of the table.
std::vector<ForeignEntry> TakeEntries(uint32_t threadId, bool all) {
    std::vector<ForeignEntry> taken;
    Lock::SectionGuard guard(s_tableLock);
    if (!s_foreign) return taken;
    for (size_t i = 0; i < s_foreign->size();) {
        if (all || (*s_foreign)[i].m_threadId == threadId) {
            taken.push_back((*s_foreign)[i]);
            (*s_foreign)[i] = s_foreign->back();
            s_foreign->pop_back();
        } else {
            ++i;
        }
    }
    return taken;
}

void RunEntries(const std::vector<ForeignEntry>& entries) {
    const uint32_t self = Thread::CurrentThreadId();
    for (const ForeignEntry& entry : entries) {
        if (entry.m_threadId == self) pthread_setspecific(entry.m_key, nullptr);
        entry.m_destructor(entry.m_value);
    }
}

void RegisterForeign(const TlsSlot* slot, void* value) {
    Lock::SectionGuard guard(s_tableLock);
    if (!s_foreignKeyMade) {
        if (pthread_key_create(&s_foreignKey, ForeignThreadEnds) != 0) return;
        s_foreignKeyMade = true;
    }
    if (!s_foreign) s_foreign = new std::vector<ForeignEntry>;
    s_foreign->push_back({Thread::CurrentThreadId(), value, slot->m_destructor,
                          KeyOf(slot->m_invertedIndex.load(std::memory_order_relaxed))});
    pthread_setspecific(s_foreignKey, reinterpret_cast<void*>(1));
}

// The slot's key, allocated on first use; false when none is left.
bool EnsureKey(TlsSlot* slot, void (*destructor)(void*), pthread_key_t* key) {
    uint32_t inverted = slot->m_invertedIndex.load(std::memory_order_acquire);
    if (inverted == 0) {
        Lock::SectionGuard guard(s_tableLock);
        inverted = slot->m_invertedIndex.load(std::memory_order_relaxed);
        if (inverted == 0) {
            pthread_key_t made;
            if (s_slotCount >= kMaxSlots || pthread_key_create(&made, nullptr) != 0) return false;
            slot->m_destructor = destructor;
            s_slots[s_slotCount++] = slot;
            inverted = ~static_cast<uint32_t>(made);
            slot->m_invertedIndex.store(inverted, std::memory_order_release);
        }
    }
    *key = KeyOf(inverted);
    return true;
}

}  // namespace

void* GetOrCreate(TlsSlot* slot, void* (*create)(uint32_t), void (*destructor)(void*)) {
    pthread_key_t key;
    if (!EnsureKey(slot, destructor, &key)) return nullptr;
    void* value = pthread_getspecific(key);
    if (value || !create) return value;
    value = create(0);
    if (!value) return nullptr;
    if (pthread_setspecific(key, value) != 0) {
        if (slot->m_destructor) slot->m_destructor(value);
        return nullptr;
    }
    if (slot->m_destructor && !Thread::GetCurrent()) RegisterForeign(slot, value);
    return value;
}

void* Get(TlsSlot* slot) {
    const uint32_t inverted = slot->m_invertedIndex.load(std::memory_order_acquire);
    return inverted ? pthread_getspecific(KeyOf(inverted)) : nullptr;
}

void RunDestructors() {
    TlsSlot* slots[kMaxSlots];
    int count;
    {
        Lock::SectionGuard guard(s_tableLock);
        count = s_slotCount;
        for (int i = 0; i < count; ++i) slots[i] = s_slots[i];
    }
    for (int i = 0; i < count; ++i) {
        TlsSlot* slot = slots[i];
        if (!slot->m_destructor) continue;
        const pthread_key_t key = KeyOf(slot->m_invertedIndex.load(std::memory_order_acquire));
        void* value = pthread_getspecific(key);
        if (!value) continue;
        pthread_setspecific(key, nullptr);
        slot->m_destructor(value);
    }
    // Values destroyed here must not be destroyed again when the thread ends.
    TakeEntries(Thread::CurrentThreadId(), false);
}

void RunForeignDestructors(uint32_t threadId) { RunEntries(TakeEntries(threadId, false)); }

void RunAllForeignDestructors() { RunEntries(TakeEntries(0, true)); }

namespace {
const Using::ModuleUse s_module("Quillmar::ThreadLocalStorage", RunAllForeignDestructors);
const bool s_usesMemory = (Using::AddDependency("Quillmar::ThreadLocalStorage", "Quillmar::Memory"), true);
}  // namespace

}  // namespace Quillmar::ThreadLocalStorage
