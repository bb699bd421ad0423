// Operations on native path text in a caller's buffer of kMaxPath bytes: normalising in place and combining
// a base folder with a relative path that may not climb above it. Windows text rules (drive letters, '\')
// are kept as plain text rules. Failures are logged under "PathOps" and answered with null.
#pragma once

#include "vtl/file.h"

namespace cavo {

namespace PathOps {

// Buffers handed to Combine hold at least this many bytes.
inline constexpr size_t kMaxPath = vtl::kMaxPath;

// Normalises path in place and returns it, or null when a ".." cannot be resolved:
//   "a\b\..\c" => "a/c"    "./a/./b/" => "a/b"    "." => ""    "/." => "/"    "a/.." => ""
//   "../a" => null, or "../a" unchanged with allowLeadingParent    "/../a" => null either way
// A null or empty path is returned unchanged.
char* Normalize(char* path, bool allowLeadingParent);

// base + "/" + relative, normalised, into out (kMaxPath bytes); null when the whole would not fit, when
// relative is absolute ("/x", "\x", "C:/x") or climbs above base ("../x", "a/../../x"), or when base does
// not normalise. An empty relative gives the normalised base.
//   ("C:/games", "data/x") => "C:/games/data/x"     ("dir", "a/..") => "dir"     ("/", "a") => "/a"
char* Combine(char* out, const char* base, const char* relative);

}  // namespace PathOps

}  // namespace cavo
