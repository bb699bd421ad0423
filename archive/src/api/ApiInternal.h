// Helpers the archive API's sources share among themselves.
#pragma once

#include <cstdint>

namespace System_Grevo::Api {

// A name that stays inside the folder it is joined to: relative, without ".." components.
bool StaysInside(const char* name);

}  // namespace System_Grevo::Api
