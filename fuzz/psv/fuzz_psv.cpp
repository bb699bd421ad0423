// Pipe-separated tables: the version, CDN and installation tables and the install manifest's text form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cavo/cdninfo.h"
#include "cavo/contract.h"
#include "cavo/installationinfo.h"
#include "cavo/taggedmanifest.h"

// Offers the same text to four readers in turn, each with its own stream and object, so none
// depends on where another stopped. Lookups follow only a successful read, and a refused text is
// an ordinary outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(text);
        cavo::VersionInfo versions;
        if (versions.Read(in)) versions.FindEntry("eu");
    }
    {
        std::istringstream in(text);
        cavo::CDNInfo cdns;
        if (cdns.Read(in)) {
            for (const auto& entry : cdns.Entries()) entry.GetCdnUrls();
        }
    }
    {
        std::istringstream in(text);
        cavo::InstallationInfo info;
        info.Read(in);
    }
    {
        std::istringstream in(text);
        cavo::InstallManifest manifest;
        if (manifest.ReadPSV(in)) {
            // The cap bounds the work for one input: a manifest of 1000 entries costs 64 calls,
            // one of 3 costs 3.
            for (uint32_t i = 0; i < manifest.m_numEntries && i < 64; ++i) manifest.GetEntryTagsText(i);
        }
    }
    return 0;
}
