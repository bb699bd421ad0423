// Per-thread error records: a failing call returns false and leaves the reason in its own thread's
// state (last code, last OS error, the chain of the 16 newest records). Only the owning thread touches it.
#pragma once

#include <cstdint>

namespace Quillmar::Error {

// Categories of the components that report errors.
enum : int32_t {
    CATEGORY_FILE = 1,
    CATEGORY_LOCK_FILE = 2,
    CATEGORY_ARCHIVE = 4,
    CATEGORY_STREAMING = 20,
    CATEGORY_URL_CLIENT = 21,
    CATEGORY_PARTIAL_FILE = 22,
};

// Codes of the file category.
enum : int32_t {
    CODE_COPY_SOURCE = 2,
    CODE_OPEN = 4,
    CODE_READ = 5,
    CODE_WRITE = 6,
    CODE_END_OF_FILE = 7,
    CODE_OTHER = 8,
    CODE_PREALLOCATE = 9,
    CODE_RANGE = 10,
    CODE_DISK_FULL = 11,
};

constexpr int kMaxRecords = 16;
constexpr uint32_t kMaxHistory = 4096;  // history text with its terminator

// One element of the chain, newest first. The record and both texts are blocks of the memory chain.
struct ErrorRecord {
    ErrorRecord* m_next;
    int32_t m_depth;  // running number on this thread: 0 for the first record
    char* m_text;     // "[%d] err=%d text=%s\n" and the previous newest record's text
    char* m_message;  // the caller's text
    int32_t m_code;
    int32_t m_category;
};

struct ThreadErrorState {
    int32_t m_code;      // last code stored directly by a component
    uint32_t m_osError;  // OS error (errno) of the last failing system call, where recorded
    ErrorRecord* m_records;
};

// Adds a record to the calling thread's chain; a null text counts as "".
void SetError(int32_t code, const char* text, int32_t category);

// Builds the new record on the chain at head (null: empty chain); returns the chain's head, which is
// the same block as head when head was not null. Null when memory ran out (the chain is unharmed).
ErrorRecord* PushRecord(ErrorRecord* head, int32_t code, const char* text, int32_t category);
void FreeRecords(ErrorRecord* head);
// True when some record has category 1 and code 4 (a failed open).
bool HasOpenFailure(const ErrorRecord* head);
// True when some record has the category.
bool HasCategory(const ErrorRecord* head, int32_t category);

ThreadErrorState* CreateThreadErrorState();
void DestroyThreadErrorState(ThreadErrorState* state);

// The calling thread's state, created on first use; null only when memory ran out.
ThreadErrorState* GetThreadErrorState();

// Shorthands on the calling thread's state.
void StoreCode(int32_t code);
int32_t GetCode();
void StoreOsError(uint32_t osError);
uint32_t GetOsError();
const ErrorRecord* GetRecords();

// True for the OS errors that mean a full disk or an exhausted quota (ENOSPC, EDQUOT).
bool IsDiskFull(uint32_t osError);
// CODE_DISK_FULL for a full disk, else otherwise (6 for writes, 8 for end of file and file pointer).
int32_t CodeForOsError(uint32_t osError, int32_t otherwise);

}  // namespace Quillmar::Error
