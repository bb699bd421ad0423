// The trusted roots that every downloader the program makes receives.
#pragma once

#include <string>

namespace cavo {

// For a private CA; both empty: the system's store.
struct TrustAnchors {
    std::string caFile;  // a PEM file of CA certificates
    std::string caDir;   // a hashed folder of CA certificates
};

}  // namespace cavo
