// Helpers the archive API's sources share among themselves.
#pragma once

#include <cstdint>
#include <string>

namespace System_Grevo::Api {

// A name that stays inside the folder it is joined to: relative, without ".." components.
bool StaysInside(const char* name);
// The path of a directory archive's file name in folder: false, with nothing set, when the name leaves the
// folder or the path would not fit a path buffer.
bool DirectoryFilePath(const std::string& folder, const char* name, std::string* path);

}  // namespace System_Grevo::Api
