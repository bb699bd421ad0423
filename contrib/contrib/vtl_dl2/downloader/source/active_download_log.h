// The diagnostics lines of the downloader's sources on the "Downloader" channel, formatted only when the
// level is enabled; invariants use VTL_CHECK.
#pragma once

#include "vtl/assertion.h"
#include "vtl/diag.h"

#define DL_LOG(level, ...) VTL_LOG((level), "Downloader", __VA_ARGS__)
#define DL_NOISE(...) DL_LOG(::vtl::diag::kNoise, __VA_ARGS__)
#define DL_DEBUG(...) DL_LOG(::vtl::diag::kDebug, __VA_ARGS__)
#define DL_INFO(...) DL_LOG(::vtl::diag::kInfo, __VA_ARGS__)
#define DL_WARNING(...) DL_LOG(::vtl::diag::kWarning, __VA_ARGS__)
#define DL_ERROR(...) DL_LOG(::vtl::diag::kError, __VA_ARGS__)
