// The downloader libraries' name for the platform's owning descriptor.
#pragma once

#include "platform/unique_fd.h"

namespace vtl {

using UniqueFd = platform::UniqueFd;

}  // namespace vtl
