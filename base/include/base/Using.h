// The module registry: modules by name with a use count, a shutdown function and the modules they use;
// each shutdown runs once nothing uses the module any more. Fixed static tables, so it works before the
// memory chain exists; used during static start-up and at exit on one thread, without a lock.
#pragma once

#include <cstdint>

namespace Quillmar::Using {

constexpr int kMaxModules = 32;
constexpr int kMaxEdges = 128;
constexpr int kIndexSlots = 64;
constexpr int kNamePool = 1024;

using ShutdownFunc = void (*)();

struct Edge {
    uint16_t m_module;  // index of the used module
    Edge* m_next;       // next edge of the same user
};

struct ModuleRecord {
    const char* m_name;  // copy in the name pool
    uint16_t m_index;
    int16_t m_useCount;       // global uses plus modules that declared a dependency on this one
    ShutdownFunc m_shutdown;  // an empty function when none is given; null once it has run
    uint16_t m_usesCount;
    Edge* m_uses;
};

uint32_t HashName(const char* name);
// The record of name, created on first sight. Aborts with a message when a table is full.
ModuleRecord* GetModule(const char* name);
// The record of name, or null when it was never seen.
ModuleRecord* FindModule(const char* name);
void AddGlobalUse(const char* name);
void ReleaseGlobalUse(const char* name);
void AddDependency(const char* user, const char* used);
void SetShutdown(const char* name, ShutdownFunc shutdown);
void RunShutdowns();
// True when no cycle passes through name; reports "Cycle involving %s\n" on standard error otherwise.
bool CheckCycles(const char* name);

// Holds one global use of a module for its lifetime.
class ModuleUse {
public:
    ModuleUse(const char* name, ShutdownFunc shutdown);
    ~ModuleUse();
    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

private:
    const char* m_name;
};

}  // namespace Quillmar::Using
