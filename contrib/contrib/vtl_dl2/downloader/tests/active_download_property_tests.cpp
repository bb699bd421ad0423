// The active download's sink protocol under random sequences of fetch reports (the fuzz target's
// simulation, here on a fixed seed so every run checks the same inputs).
#include <gtest/gtest.h>

#include <random>

#include "active_download_property.h"

namespace vtl::testing {
namespace {

TEST(ActiveDownloadProperty, RandomFetchSequencesKeepTheSinkProtocol) {
    std::mt19937 random(20261218);
    for (int round = 0; round < 1000; ++round) {
        std::vector<uint8_t> input(random() % 200);
        for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
        // A broken invariant is only reported on stderr; none may be reached by what fetches report.
        ::testing::internal::CaptureStderr();
        const std::string broken = PlayActiveDownload(input.data(), input.size());
        const std::string reports = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(broken, "") << "round " << round;
        ASSERT_EQ(reports.find("assertion failed"), std::string::npos)
            << "round " << round << ": " << reports;
    }
}

TEST(ActiveDownloadProperty, EmptyInputStillEndsTheDownloadOnce) {
    EXPECT_EQ(PlayActiveDownload(nullptr, 0), "");
}

}  // namespace
}  // namespace vtl::testing
