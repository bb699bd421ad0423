/*
 * Keeps each thread's last code, last OS error and a list of error records in thread-local state
 * that is created on first use. SetError adds to the list through PushRecord, while StoreCode and
 * StoreOsError set their values without touching it, so a caller that wants both a code and a
 * record makes two calls. When the state cannot be allocated, setters do nothing and getters
 * return zero or null.
 */
#include "base/Error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "base/Memory.h"
#include "base/String.h"
#include "base/Thread.h"

namespace Quillmar::Error {

namespace {

constexpr uint32_t kStackHistory = 2048;

char* CopyText(const char* text) {
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(Memory::Allocate(length + 1));
    if (copy) String::Copy(copy, text, length + 1);
    return copy;
}

void FreeRecord(ErrorRecord* record) {
    Memory::Free(record->m_text, 0, "", 0, "");
    Memory::Free(record->m_message, 0, "", 0, "");
    Memory::Free(record, 0, "", 0, "");
}

constinit ThreadLocalStorage::TlsSlot s_errorSlot;

void* CreateSlotValue(uint32_t) { return CreateThreadErrorState(); }
void DestroySlotValue(void* value) { DestroyThreadErrorState(static_cast<ThreadErrorState*>(value)); }

}  // namespace

// Returns the list's head, or null when memory runs out, in which case the old list is unchanged.
// Each record's text holds its own line followed by the previous record's text, so the newest
// record alone tells the whole history.
ErrorRecord* PushRecord(ErrorRecord* head, int32_t code, const char* text, int32_t category) {
    const char* message = text ? text : "";
    const int32_t depth = head ? head->m_depth + 1 : 0;
    const char* previous = head && head->m_text ? head->m_text : "";

    uint64_t size = std::strlen(message) + 1 + 100 + std::strlen(previous);
    if (size > kMaxHistory) size = kMaxHistory;
    char stackBuffer[kStackHistory];
    char* history = stackBuffer;
    if (size > kStackHistory) {
        history = static_cast<char*>(Memory::Allocate(size));
        if (!history) return nullptr;
    }
    // The formatter cuts to fit; the oldest lines stand at the end, so they go first.
    String::Printf(history, size, "[%d] err=%d text=%s\n%s", depth, code, message, previous);

    ErrorRecord* record = static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord)));
    char* messageCopy = record ? CopyText(message) : nullptr;
    char* historyCopy = messageCopy ? CopyText(history) : nullptr;
    if (history != stackBuffer) Memory::Free(history, 0, "", 0, "");
    // A failed allocation leaves every later copy null, so this one test covers the record and
    // both texts.
    if (!historyCopy) {
        Memory::Free(messageCopy, 0, "", 0, "");
        Memory::Free(record, 0, "", 0, "");
        return nullptr;
    }
    *record = ErrorRecord{head, depth, historyCopy, messageCopy, code, category};
    if (!head) return record;

    // The head block stays the thread's head: it takes the new error, the new block the old newest.
    std::swap(*head, *record);
    // The new record was built with m_next pointing at head, so after the swap the head block
    // points at itself. This line breaks that loop and hangs the old newest error behind it.
    head->m_next = record;

    // Depth counts from 0 and keeps growing. The push that reaches depth kMaxRecords makes one
    // record too many, and from then on each push drops the oldest, which holds the list at
    // kMaxRecords.
    if (head->m_depth >= kMaxRecords) {
        ErrorRecord* beforeLast = head;
        while (beforeLast->m_next && beforeLast->m_next->m_next) beforeLast = beforeLast->m_next;
        FreeRecord(beforeLast->m_next);
        beforeLast->m_next = nullptr;
    }
    return head;
}

void FreeRecords(ErrorRecord* head) {
    while (head) {
        ErrorRecord* next = head->m_next;
        FreeRecord(head);
        head = next;
    }
}

bool HasCategory(const ErrorRecord* head, int32_t category) {
    for (; head; head = head->m_next) {
        if (head->m_category == category) return true;
    }
    return false;
}

bool HasOpenFailure(const ErrorRecord* head) {
    for (; head; head = head->m_next) {
        if (head->m_category == CATEGORY_FILE && head->m_code == CODE_OPEN) return true;
    }
    return false;
}

ThreadErrorState* CreateThreadErrorState() { return new (std::nothrow) ThreadErrorState{0, 0, nullptr}; }

void DestroyThreadErrorState(ThreadErrorState* state) {
    if (!state) return;
    FreeRecords(state->m_records);
    state->m_records = nullptr;
    delete state;
}

ThreadErrorState* GetThreadErrorState() {
    return static_cast<ThreadErrorState*>(
        ThreadLocalStorage::GetOrCreate(&s_errorSlot, CreateSlotValue, DestroySlotValue));
}

void SetError(int32_t code, const char* text, int32_t category) {
    ThreadErrorState* state = GetThreadErrorState();
    if (!state) return;
    ErrorRecord* head = PushRecord(state->m_records, code, text ? text : "", category);
    if (!head) return;
    state = GetThreadErrorState();
    // PushRecord returns the same head block for a filled list and a new one for an empty list;
    // freeing the former would destroy the records just updated.
    if (state->m_records != head) FreeRecords(state->m_records);
    state->m_records = head;
}

void StoreCode(int32_t code) {
    if (ThreadErrorState* state = GetThreadErrorState()) state->m_code = code;
}

int32_t GetCode() {
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->m_code : 0;
}

void StoreOsError(uint32_t osError) {
    if (ThreadErrorState* state = GetThreadErrorState()) state->m_osError = osError;
}

uint32_t GetOsError() {
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->m_osError : 0;
}

// The records belong to the thread's state; its next SetError rewrites the head block and may free
// the oldest.
const ErrorRecord* GetRecords() {
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->m_records : nullptr;
}

bool IsDiskFull(uint32_t osError) { return osError == ENOSPC || osError == EDQUOT; }

int32_t CodeForOsError(uint32_t osError, int32_t otherwise) {
    return IsDiskFull(osError) ? CODE_DISK_FULL : otherwise;
}

}  // namespace Quillmar::Error
