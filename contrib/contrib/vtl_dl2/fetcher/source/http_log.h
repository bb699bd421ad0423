// The diagnostics lines and invariant checks of the HTTP fetcher's sources.
#pragma once

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/net_address_text.h"

// A line of the fetcher; the text is only formatted when its level is enabled.
#define HTTP_LOG(level, subsystem, ...)                                                                \
    do {                                                                                               \
        if (::vtl::diag::IsEnabled((level), (subsystem))) VTL_DIAG((level), (subsystem), __VA_ARGS__); \
    } while (0)
#define HTTP_NOISE(...) HTTP_LOG(::vtl::diag::kNoise, "Downloader", __VA_ARGS__)
#define HTTP_DEBUG(...) HTTP_LOG(::vtl::diag::kDebug, "Downloader", __VA_ARGS__)
#define HTTP_INFO(...) HTTP_LOG(::vtl::diag::kInfo, "Downloader", __VA_ARGS__)
#define HTTP_WARNING(...) HTTP_LOG(::vtl::diag::kWarning, "Downloader", __VA_ARGS__)
#define HTTP_ERROR(...) HTTP_LOG(::vtl::diag::kError, "Downloader", __VA_ARGS__)

// An internal invariant: reported in every build; evaluates to whether it holds, so the caller can refuse
// what would break.
#define HTTP_CHECK(condition, text) \
    ((condition) ? true : (::vtl::detail::ReportAssertion(text, __FILE__, __LINE__), false))
