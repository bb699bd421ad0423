// The program's own resources: files embedded into the executable at build time (cmake/VornResources.cmake),
// found by type and name without regard to case. The bytes are read-only and live for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// One embedded file.
struct EmbeddedResource {
    const char* type;  // such as "JSON", "STRINGS", "FONT"
    const char* name;  // the file name, such as "SETTINGS.JSON"
    const unsigned char* data;
    uint32_t size;
};

// A set of resources: the program's own, or one a test makes from its own entries. The entries are borrowed.
class ResourceModule {
public:
    ResourceModule(const EmbeddedResource* const* begin, const EmbeddedResource* const* end)
        : m_begin(begin), m_end(end) {}

    // The first entry whose type and name match, ASCII case ignored; null when there is none.
    const EmbeddedResource* Find(const char* name, const char* type) const;

    const EmbeddedResource* const* begin() const { return m_begin; }
    const EmbeddedResource* const* end() const { return m_end; }

private:
    const EmbeddedResource* const* m_begin;
    const EmbeddedResource* const* m_end;
};

// Every resource linked into this executable; usable from static initialisers, since the table is built
// by the linker, not at run time.
const ResourceModule& ProgramModule();

// The bytes of the resource and their count in *size; null with *size = 0 when the module lacks it.
const void* LoadResourceData(const ResourceModule& module, const char* name, const char* type,
                             uint32_t* size);

}  // namespace platform
