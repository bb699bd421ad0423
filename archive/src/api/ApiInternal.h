// Helpers the archive API's sources share among themselves.
#pragma once

#include <cstdint>

namespace System_Grevo::Api {

// A name that stays inside the folder it is joined to: relative, without ".." components.
bool StaysInside(const char* name);

}  // namespace System_Grevo::Api

namespace System_Grevo {
struct ArchiveRecord;
namespace Api {
// The end of the furthest stored file, or extra when that is further: where new data goes first.
uint64_t EndOfStoredFiles(const ArchiveRecord* record, uint64_t extra);
}  // namespace Api
}  // namespace System_Grevo
