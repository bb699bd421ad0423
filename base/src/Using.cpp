/*
 * Counts the uses of named modules and runs a module's shutdown function once nothing uses it any
 * more. A name is hashed to a slot in an open-addressed index, which leads to a record in a fixed
 * array; each record heads a linked list of the modules it depends on. Global uses and
 * dependencies both raise a record's use count, and releasing a global use starts the shutdown
 * pass. The tables are unlocked file-level state, and running out of room aborts the process.
 */
#include "base/Using.h"

#include <cstdio>
#include <cstdlib>

namespace Quillmar::Using {

namespace {

struct IndexSlot {
    uint32_t m_hash;  // 0 = empty
    uint16_t m_index;
};

// constinit has the tables ready before dynamic initialization, so static objects elsewhere may
// register modules in their constructors.
constinit ModuleRecord s_modules[kMaxModules] = {};
constinit int s_moduleCount = 0;
// Edges are handed out in order and are not given back, even after RunShutdowns unlinks them.
constinit Edge s_edges[kMaxEdges] = {};
constinit int s_edgeCount = 0;
constinit IndexSlot s_index[kIndexSlots] = {};
constinit char s_names[kNamePool] = {};
constinit int s_namesUsed = 0;

void NoShutdown() {}

[[noreturn]] void Full(const char* what, const char* name) {
    std::fprintf(stderr, "Module registry full (%s) registering \"%s\"\n", what, name);
    std::abort();
}

// The slot holding hash, or the empty slot where it would go; -1 when the index is full without it.
int FindSlot(uint32_t hash) {
    int slot = static_cast<int>(hash % kIndexSlots);
    // Linear probing may stop at the first empty slot only because slots are never cleared once
    // filled.
    for (int probes = 0; probes < kIndexSlots; ++probes) {
        if (s_index[slot].m_hash == 0 || s_index[slot].m_hash == hash) return slot;
        slot = (slot + 1) % kIndexSlots;
    }
    return -1;
}

const char* CopyName(const char* name) {
    char* copy = s_names + s_namesUsed;
    int room = kNamePool - s_namesUsed;
    if (room <= 0) Full("name pool", name);
    int i = 0;
    // The copy is cut at the end of the pool; it still ends in a zero.
    while (name[i] && i < room - 1) {
        copy[i] = name[i];
        ++i;
    }
    copy[i] = 0;
    s_namesUsed += i + 1;
    return copy;
}

enum : uint8_t { MARK_VISITED = 1, MARK_ON_PATH = 2 };

// Depth-first walk over the dependencies. Only a module still on the current path means a cycle:
// if A uses B and C, and both use D, the second arrival at D finds it visited but off the path,
// which is fine.
bool Visit(int module, uint8_t* marks) {
    marks[module] |= MARK_VISITED | MARK_ON_PATH;
    bool ok = true;
    for (Edge* edge = s_modules[module].m_uses; edge; edge = edge->m_next) {
        if (marks[edge->m_module] & MARK_ON_PATH) {
            std::fprintf(stderr, "Cycle involving %s\n", s_modules[module].m_name);
            ok = false;
        } else if (!(marks[edge->m_module] & MARK_VISITED)) {
            // Visit stands before ok, so the branch is still walked after a cycle has been found.
            ok = Visit(edge->m_module, marks) && ok;
        }
    }
    marks[module] &= static_cast<uint8_t>(~MARK_ON_PATH);
    return ok;
}

}  // namespace

uint32_t HashName(const char* name) {
    uint32_t h = 0x01000193u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        h = (h ^ *p) * 0x01000193u;
    // 0 marks an empty index slot, so a name that hashes to 0 gets 1.
    return h ? h : 1;
}

ModuleRecord* FindModule(const char* name) {
    int slot = FindSlot(HashName(name));
    if (slot < 0 || s_index[slot].m_hash == 0) return nullptr;
    return &s_modules[s_index[slot].m_index];
}

// Registers the name on first use. Records never move, so the returned pointer stays valid.
ModuleRecord* GetModule(const char* name) {
    const uint32_t hash = HashName(name);
    int slot = FindSlot(hash);
    if (slot < 0) Full("index", name);
    if (s_index[slot].m_hash == hash) return &s_modules[s_index[slot].m_index];
    if (s_moduleCount >= kMaxModules) Full("modules", name);
    ModuleRecord& record = s_modules[s_moduleCount];
    record.m_name = CopyName(name);
    record.m_index = static_cast<uint16_t>(s_moduleCount);
    record.m_useCount = 0;
    record.m_shutdown = NoShutdown;
    record.m_usesCount = 0;
    record.m_uses = nullptr;
    s_index[slot] = {hash, record.m_index};
    ++s_moduleCount;
    return &record;
}

// A cycle is reported on stderr and in the result; the callers here ignore the result and carry
// on.
bool CheckCycles(const char* name) {
    uint8_t marks[kMaxModules] = {};
    return Visit(GetModule(name)->m_index, marks);
}

void AddGlobalUse(const char* name) {
    ++GetModule(name)->m_useCount;
    CheckCycles(name);
}

void ReleaseGlobalUse(const char* name) {
    --GetModule(name)->m_useCount;
    RunShutdowns();
}

void AddDependency(const char* user, const char* used) {
    ModuleRecord* from = GetModule(user);
    ModuleRecord* to = GetModule(used);
    Edge** tail = &from->m_uses;
    for (; *tail; tail = &(*tail)->m_next) {
        // A repeated dependency returns before anything is counted, so each edge stands for
        // exactly one use and RunShutdowns can take back one per edge.
        if ((*tail)->m_module == to->m_index) return;
    }
    if (s_edgeCount >= kMaxEdges) Full("dependencies", user);
    Edge* edge = &s_edges[s_edgeCount++];
    edge->m_module = to->m_index;
    edge->m_next = nullptr;
    *tail = edge;
    ++from->m_usesCount;
    ++to->m_useCount;
    CheckCycles(user);
}

void SetShutdown(const char* name, ShutdownFunc shutdown) {
    // A null m_shutdown means "already shut down" to RunShutdowns, so a module without a function
    // gets the empty one and still releases its dependencies.
    GetModule(name)->m_shutdown = shutdown ? shutdown : NoShutdown;
    CheckCycles(name);
}

void RunShutdowns() {
    bool ran = true;
    // A shutdown can free modules the scan has already passed, so passes repeat until one runs
    // nothing. If A uses B and A's count drops to 0, A shuts down, B's count falls from 1 to 0,
    // and B follows in this pass or the next.
    while (ran) {
        ran = false;
        for (const IndexSlot& slot : s_index) {
            if (slot.m_hash == 0) continue;
            ModuleRecord& module = s_modules[slot.m_index];
            if (!module.m_shutdown || module.m_useCount > 0) continue;
            ShutdownFunc shutdown = module.m_shutdown;
            // Cleared before the call, so a nested RunShutdowns cannot run it again. The
            // dependencies are released only afterwards, so they are still up while the function
            // runs.
            module.m_shutdown = nullptr;
            shutdown();
            for (Edge* edge = module.m_uses; edge; edge = edge->m_next)
                --s_modules[edge->m_module].m_useCount;
            module.m_uses = nullptr;
            module.m_usesCount = 0;
            ran = true;
        }
    }
}

ModuleUse::ModuleUse(const char* name, ShutdownFunc shutdown) : m_name(name) {
    AddGlobalUse(name);
    SetShutdown(name, shutdown);
}

ModuleUse::~ModuleUse() { ReleaseGlobalUse(m_name); }

namespace {
// Static start-up: the registry's own use keeps the file system and the memory chain up until exit.
const ModuleUse s_globalUse("Quillmar::Using::GlobalUse", nullptr);
const bool s_globalUses = [] {
    AddDependency("Quillmar::Using::GlobalUse", "Quillmar::File");
    AddDependency("Quillmar::Using::GlobalUse", "Quillmar::Memory");
    return true;
}();
}  // namespace

}  // namespace Quillmar::Using
