// The streaming file-system layer (Quillmar::File::FileStack_Streaming) and the process-wide operations
// through which the archive library asks the streaming storage about streamed files. On top of the file
// stack, the layer makes every file the streaming context lists appear at its local path with its full
// size; reads go to the file's storage unit. Every other file and operation passes to the layers below.
#pragma once

#include <cstdint>

#include "archive/storage/StorageTracker.h"
#include "base/File.h"

namespace Quillmar::Streaming {

// The state a streamed record carries behind its m_layerData; m_magic tells it from other layers' data.
struct StreamingState {
    static constexpr uint32_t kMagic = 0x5354524Du;
    uint32_t m_magic = kMagic;
    Storage::UnitRef m_unit;
    int32_t m_key = -1;
    int32_t m_openCount = 0;
    File::FileInfo m_savedInfo;
};

// The streaming state of a record the layer serves, or null.
StreamingState* GetStreamingState(File::StreamRecord* record);

// False when streaming is off or path is null; else whether the context has an entry for the path.
bool IsStreamingFile(const char* path);
// 1 when streaming is off, the file is not streamed, size is 0 or the range is local; else 0.
int32_t IsStreamedRangeLocal(File::StreamRecord* file, uint64_t offset, uint64_t size);
// Marks the range missing in the file's partial file so that it is fetched again; false when the file
// is not streamed. Works whether streaming is on or not.
bool MarkStreamedRangeMissing(File::StreamRecord* file, uint64_t offset, uint64_t size);
// Turns streaming off, drops the context and removes the layer from the top of the stack, which
// releases the units of all open streamed files.
void Shutdown();

// Open streamed records (one per file key), for tests.
size_t OpenStreamedRecordCount();

}  // namespace Quillmar::Streaming
