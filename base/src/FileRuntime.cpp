// What the file API takes from the rest of the base library: the thread's error state, the allocator
// and the registry of open records with its leak report.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "FileInternal.h"

namespace Quillmar::File::detail {

thread_local int32_t t_code = 0;
thread_local uint32_t t_osError = 0;
thread_local char t_lastText[1024];

void StoreCode(int32_t code) { t_code = code; }
void StoreOsError(uint32_t osError) { t_osError = osError; }

void Fail(int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(t_lastText, sizeof t_lastText, format, args);
    va_end(args);
    t_code = code;
}

void* AllocateZeroed(uint64_t size) { return std::calloc(1, size); }
void FreeBlock(void* block) { std::free(block); }

namespace {
constinit std::mutex s_registryLock;
std::unordered_set<StreamRecord*>* s_registry = nullptr;
}  // namespace

bool RegisterOpen(StreamRecord* file) {
    std::lock_guard<std::mutex> lock(s_registryLock);
    if (!s_registry) s_registry = new std::unordered_set<StreamRecord*>;
    return s_registry->insert(file).second;
}

bool UnregisterOpen(StreamRecord* file) {
    std::lock_guard<std::mutex> lock(s_registryLock);
    return s_registry && s_registry->erase(file) > 0;
}

bool ReportLeaks() {
    std::lock_guard<std::mutex> lock(s_registryLock);
    if (!s_registry || s_registry->empty()) return true;
    for (StreamRecord* file : *s_registry) {
        char line[2200];
        snprintf(line, sizeof line, "Leaked %s %08" PRIXPTR " {\"%.1024s\"}\n", "Quillmar::File::StreamRecord",
                 reinterpret_cast<uintptr_t>(file), file->m_path ? file->m_path : "");
        fputs(line, stderr);
    }
    return false;
}

void EndRegistry() {
    std::lock_guard<std::mutex> lock(s_registryLock);
    delete s_registry;
    s_registry = nullptr;
}

}  // namespace Quillmar::File::detail

namespace Quillmar::File::detail {

int32_t CurrentCode() { return t_code; }
uint32_t CurrentOsError() { return t_osError; }
const char* CurrentText() { return t_lastText; }

}  // namespace Quillmar::File::detail
