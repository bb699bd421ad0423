/*
 * Keeps a set of the open file records so that those never closed can be reported as leaks. Files
 * are added on opening and erased on closing, and a report prints one line for each record still
 * in the set. One lock covers both the set and the output function.
 */
#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "base/Thread.h"

namespace Quillmar::File {

namespace {

struct AddressHash {
    size_t operator()(const StreamRecord* file) const {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)) * 0x9E3779B1u;
    }
};

void StandardError(const char* text) { std::fputs(text, stderr); }

// s_registryLock guards s_open and s_output.
constinit Lock::CriticalSection s_registryLock;
// Created by the first registration and not deleted here, so destructors of static objects can
// still unregister their files.
std::unordered_set<StreamRecord*, AddressHash>* s_open = nullptr;
using Output = void (*)(const char*);
constinit Output s_output = StandardError;

}  // namespace

bool RegisterOpenFile(StreamRecord* file) {
    Lock::SectionGuard guard(s_registryLock);
    if (!s_open) s_open = new std::unordered_set<StreamRecord*, AddressHash>;
    // False when the record was already registered.
    return s_open->insert(file).second;
}

bool UnregisterOpenFile(StreamRecord* file) {
    Lock::SectionGuard guard(s_registryLock);
    return s_open && s_open->erase(file) > 0;
}

bool ReportLeakedFiles(const char* (*pathOf)(const StreamRecord* file)) {
    Lock::SectionGuard guard(s_registryLock);
    if (!s_open || s_open->empty()) return true;
    // pathOf and s_output run with the lock held and the set being walked, so neither may register
    // or unregister a file.
    for (const StreamRecord* file : *s_open) {
        const char* path = pathOf ? pathOf(file) : nullptr;
        char quoted[1030];
        std::snprintf(quoted, sizeof quoted, "\"%.1024s\"", path ? path : "");
        char line[1100];
        std::snprintf(line, sizeof line, "Leaked %s %08" PRIXPTR " {%s}\n", "Quillmar::File::StreamRecord",
                      reinterpret_cast<uintptr_t>(file), quoted);
        s_output(line);
    }
    return false;
}

void SetDebugOutput(void (*output)(const char* text)) {
    Lock::SectionGuard guard(s_registryLock);
    s_output = output ? output : StandardError;
}

}  // namespace Quillmar::File
