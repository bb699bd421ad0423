// The diagnostics lines of the HTTP fetcher's sources, on the "Downloader" channel unless a line names its
// own; invariants use VTL_CHECK.
#pragma once

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/net_address_text.h"

// A line of the fetcher; the text is only formatted when its level is enabled.
#define HTTP_LOG(level, subsystem, ...) VTL_LOG((level), (subsystem), __VA_ARGS__)
#define HTTP_NOISE(...) HTTP_LOG(::vtl::diag::kNoise, "Downloader", __VA_ARGS__)
#define HTTP_DEBUG(...) HTTP_LOG(::vtl::diag::kDebug, "Downloader", __VA_ARGS__)
#define HTTP_INFO(...) HTTP_LOG(::vtl::diag::kInfo, "Downloader", __VA_ARGS__)
#define HTTP_WARNING(...) HTTP_LOG(::vtl::diag::kWarning, "Downloader", __VA_ARGS__)
#define HTTP_ERROR(...) HTTP_LOG(::vtl::diag::kError, "Downloader", __VA_ARGS__)
