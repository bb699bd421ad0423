// Embedded resources: each generated resource file puts a pointer to every entry it defines into the
// "vorn_resources" section, and the linker brackets that section with __start_/__stop_ symbols, so the
// table exists before any static initialiser runs.
#include "platform/resource.h"

#include "platform/ascii.h"

namespace platform {

extern "C" {
// Weak: an executable without resources has no such section.
extern const EmbeddedResource* const __start_vorn_resources[] __attribute__((weak, visibility("hidden")));
extern const EmbeddedResource* const __stop_vorn_resources[] __attribute__((weak, visibility("hidden")));
}

const EmbeddedResource* ResourceModule::Find(const char* name, const char* type) const {
    if (!name || !type) return nullptr;
    for (const EmbeddedResource* const* entry = m_begin; entry != m_end; ++entry)
        if (*entry && EqualNoCase((*entry)->name, name) && EqualNoCase((*entry)->type, type)) return *entry;
    return nullptr;
}

const ResourceModule& ProgramModule() {
    static const ResourceModule module(
        __start_vorn_resources, __start_vorn_resources ? __stop_vorn_resources : __start_vorn_resources);
    return module;
}

const void* LoadResourceData(const ResourceModule& module, const char* name, const char* type,
                             uint32_t* size) {
    const EmbeddedResource* resource = module.Find(name, type);
    if (size) *size = resource ? resource->size : 0;
    return resource ? resource->data : nullptr;
}

}  // namespace platform
