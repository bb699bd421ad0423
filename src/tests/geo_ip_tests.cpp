/*
 * Checks how region and country are read from the reply headers of the geo-IP service, and when
 * the answer is cached. Parse feeds header blocks straight to GeoIpHeaderCallback. The GeoIpLookup
 * fixture instead starts a local server that takes its reply from one file and logs requests to
 * another, so the number of logged lines tells whether the cache answered. The host and the cache
 * are process-wide, so the fixture resets both before and after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GeoIp.h"
#include "testkit/testkit.h"

namespace {

using Bootstrapper::GeoIpInfo;

// One info collects the results of all blocks, as region and country may arrive separately. A
// return value other than the block's length means the callback refused it, which is reported as
// the region "aborted".
GeoIpInfo Parse(const std::vector<std::string>& blocks) {
    GeoIpInfo info;
    // A copy, so that data() gives a writable pointer and the case's own text stays intact.
    for (std::string block : blocks) {
        const size_t taken = Bootstrapper::GeoIpHeaderCallback(block.data(), 1, block.size(), &info);
        if (taken != block.size()) return GeoIpInfo{"aborted", ""};
    }
    return info;
}

// Values are trimmed and put in upper case. The country CN overrides the region in either order:
// US with CN gives CN. A refused region does not count as the first one, so U1 followed by KR
// gives KR.
TEST(GeoIpHeaders, RegionAndCountryComeFromTheirHeaders) {
    struct Case {
        std::vector<std::string> blocks;
        const char* region;
        const char* country;
    } cases[] = {
        {{"X-Geoip-Region: sea\r\n", "X-Geoip-Country: sg\r\n"}, "SG", "SG"},
        {{"X-Geoip-Region: US\r\n", "X-Geoip-Country: CN\r\n"}, "CN", "CN"},
        {{"X-Geoip-Country: CN\r\nX-Geoip-Region: US\r\n"}, "CN", "CN"},  // one block of several lines
        {{"x-geoip-region: EU\r\n", "X-GEOIP-COUNTRY: DE\r\n"}, "", ""},  // names are case-sensitive
        {{"X-Geoip-Region:\t eu \r\n", "\r\n"}, "EU", ""},
        {{"X-Geoip-Region: EU\n", "X-Geoip-Region: KR\n"}, "EU", ""},  // the first region stays
        {{"X-Geoip-Region: europe\r\n"}, "", ""},                      // not 2 to 4 letters: refused
        {{"X-Geoip-Region: U1\r\n", "X-Geoip-Region: KR\r\n"}, "KR", ""},
        {{"X-Geoip-Region: E\r\n"}, "", ""},
        {{"HTTP/1.1 204 No Content\r\n", "X-Geoip-Region:US:x\r\n"}, "", ""},
        {{std::string("X-Geoip-Region: EU\0\r\n", 21)}, "aborted", ""},
    };
    for (const Case& c : cases) {
        const GeoIpInfo info = Parse(c.blocks);
        EXPECT_EQ(info.region, c.region) << c.blocks[0];
        EXPECT_EQ(info.country, c.country) << c.blocks[0];
    }
}

// The lookup against a geo-IP service on 127.0.0.1 whose replies the test writes.
class GeoIpLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before the server starts, so the reply file exists by the first request.
        Reply("204");
        m_port = testkit::FreePort();
        m_server = std::make_unique<testkit::Process>(std::vector<std::string>{
            testkit::Python(), VORN_TEST_DIR "/tests/geoip_server.py", "--port", std::to_string(m_port),
            "--reply", m_dir / "reply", "--requests", m_dir / "requests"});
        // A fatal failure in SetUp skips the test body but still runs TearDown.
        ASSERT_TRUE(testkit::WaitForPort(m_port)) << "the geo-IP test service did not start";
        Bootstrapper::SetGeoIpHost("127.0.0.1:" + std::to_string(m_port));
        // An answer cached earlier would otherwise be returned without asking this server.
        Bootstrapper::ClearGeoIpCache();
    }
    void TearDown() override {
        Bootstrapper::SetGeoIpHost("");
        Bootstrapper::ClearGeoIpCache();
    }

    // The first line is the status, the rest are headers. The server picks up a new text while it
    // runs, so a test can change the reply between lookups.
    void Reply(const std::string& lines) { testkit::WriteFile(m_dir / "reply", lines); }
    std::vector<std::string> Requests() {
        std::vector<std::string> requests;
        // The log does not exist until something is logged; that counts as no requests.
        if (!std::filesystem::exists(m_dir / "requests")) return requests;
        const std::string text = testkit::ReadFile(m_dir / "requests");
        // Takes only lines that end in a line break, so an unfinished last line is not counted.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            requests.push_back(text.substr(start, end - start));
        return requests;
    }

    // Declared before m_server and so destroyed after it: the folder outlives the process object
    // that uses its files.
    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<testkit::Process> m_server;
};

TEST_F(GeoIpLookup, ANoContentReplyGivesItsHeadersOnce) {
    Reply("204\nX-Geoip-Region: sea\nX-Geoip-Country: sg");
    GeoIpInfo info = Bootstrapper::GetGeoIpInfo();
    EXPECT_EQ(info.region, "SG");
    EXPECT_EQ(info.country, "SG");
    EXPECT_EQ(Requests(), std::vector<std::string>{"/geoip"});

    // A second request would now return EU, so SG below can only be the cached answer.
    Reply("204\nX-Geoip-Region: EU");
    info = Bootstrapper::GetGeoIpInfo();  // from the cache: no second request
    EXPECT_EQ(info.region, "SG");
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(GeoIpLookup, CallersAtOnceShareOneRequest) {
    Reply("204\nX-Geoip-Region: EU");
    std::vector<std::thread> callers;
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes only its own element.
    std::vector<std::string> regions(4);
    for (std::string& region : regions)
        callers.emplace_back([&region] { region = Bootstrapper::GetGeoIpInfo().region; });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(regions, std::vector<std::string>(4, "EU"));
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(GeoIpLookup, OtherRepliesGiveTheDefaultAndAreAskedAgain) {
    // Only a 204 counts. The headers here are usable, yet the result is the default: US and no
    // country.
    Reply("200\nX-Geoip-Region: EU\nX-Geoip-Country: DE");
    GeoIpInfo info = Bootstrapper::GetGeoIpInfo();
    EXPECT_EQ(info.region, "US");
    EXPECT_EQ(info.country, "");

    // With a 204 the default does not step in: the region stays empty and the country is still
    // delivered.
    Reply("204\nX-Geoip-Region: 12\nX-Geoip-Country: DE");  // the region is refused
    info = Bootstrapper::GetGeoIpInfo();
    EXPECT_EQ(info.region, "");
    EXPECT_EQ(info.country, "DE");

    Reply("204\nX-Geoip-Region: kr");
    EXPECT_EQ(Bootstrapper::GetGeoIpInfo().region, "KR");
    EXPECT_EQ(Requests().size(), 3u);  // each failure left the cache empty
}

TEST_F(GeoIpLookup, AServiceThatCannotBeReachedGivesTheDefault) {
    // Nothing listens on the port any more, so the connection fails. The result is the same
    // default as for a wrong status.
    m_server->Stop();
    const GeoIpInfo info = Bootstrapper::GetGeoIpInfo();
    EXPECT_EQ(info.region, "US");
    EXPECT_EQ(info.country, "");
}

}  // namespace
