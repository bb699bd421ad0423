// What the file tests read of the calling thread's error state.
#pragma once

#include <cstdint>

#include "base/Error.h"

namespace filetest {

inline int32_t CurrentCode() { return Quillmar::Error::GetCode(); }

// The newest error record's own text.
inline const char* CurrentText() {
    const Quillmar::Error::ErrorRecord* record = Quillmar::Error::GetRecords();
    return record && record->m_message ? record->m_message : "";
}

}  // namespace filetest
