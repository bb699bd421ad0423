// Shared helpers of the active download sources: the "Downloader" channel and the invariant report.
#pragma once

#include "vtl/assertion.h"
#include "vtl/diag.h"

#define DL_LOG(level, ...) VTL_DIAG((level), "Downloader", __VA_ARGS__)
#define DL_NOISE(...) DL_LOG(::vtl::diag::kNoise, __VA_ARGS__)
#define DL_DEBUG(...) DL_LOG(::vtl::diag::kDebug, __VA_ARGS__)
#define DL_INFO(...) DL_LOG(::vtl::diag::kInfo, __VA_ARGS__)
#define DL_WARNING(...) DL_LOG(::vtl::diag::kWarning, __VA_ARGS__)
#define DL_ERROR(...) DL_LOG(::vtl::diag::kError, __VA_ARGS__)

// Reports a broken invariant; the caller then refuses the operation.
#define DL_ASSERT_FAILED(text) ::vtl::detail::ReportAssertion((text), __FILE__, __LINE__)
