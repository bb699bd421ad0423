// The delta layer's walk over the chunks of a patch stored in an archive: the chunked patch's walk of
// the patch formats, reading the chunk headers through a file of the I/O stack.
#pragma once

#include <cstdint>

#include "archive/iostack/IOStack.h"

namespace System_Grevo {

// Through the file's whole stack.
bool FindChunkInIOStack(IOStackHandle& source, uint32_t wantedTag, uint32_t* offset, uint32_t chunkHeader[2]);
// Through the layers below level of file's stack, for a layer that reads what lies beneath it.
bool FindChunkInIOStack(const IOLayer* level, IOStackFile* file, uint32_t wantedTag, uint32_t* offset,
                        uint32_t chunkHeader[2]);

}  // namespace System_Grevo
