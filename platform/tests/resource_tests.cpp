/*
 * Looks up blocks of bytes embedded in the program by name and type and checks the pointer, size
 * and terminator that come back. Two tests use the program's own module, and the last builds
 * modules from a small local table to pin down the search order.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/resource.h"
#include "testkit/testkit.h"

namespace {

// Takes the size instead of stopping at a zero byte, since one resource begins with one.
std::string Text(const void* data, uint32_t size) {
    return std::string(static_cast<const char*>(data), size);
}

TEST(ProgramResources, FoundByTypeAndNameWithoutRegardToCase) {
    const platform::ResourceModule& module = platform::ProgramModule();
    const std::string hello = testkit::ReadFile(VORN_TEST_DIR "/tests/resources/hello.txt");
    struct Case {
        const char* name;
        const char* type;
        std::string bytes;
    } cases[] = {
        {"hello.txt", "TEXT", hello},
        {"HELLO.TXT", "text", hello},
        {"screen.empty.json", "JSON", "{}"},                   // embedded under another name than its file's
        {"bytes.bin", "Bin", std::string("\0\1\2\xff\0", 5)},  // a second set, linked beside the first
    };
    for (const Case& c : cases) {
        // Starting from 99 shows that the call writes the size itself.
        uint32_t size = 99;
        const void* data = platform::LoadResourceData(module, c.name, c.type, &size);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(Text(data, size), c.bytes) << c.name;
        // The terminator lies just past the counted bytes and is not part of size.
        EXPECT_EQ(static_cast<const char*>(data)[size], '\0')
            << c.name << ": the terminator behind the bytes";
    }
}

TEST(ProgramResources, MissingOnesAreNullWithSizeZero) {
    const platform::ResourceModule& module = platform::ProgramModule();
    // Name and type must both match: hello.txt exists as TEXT but not as JSON. A null name is an
    // ordinary miss.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"hello.txt", "JSON"}, {"empty.json", "Json"}, {"hello", "TEXT"}, {"", ""}, {nullptr, "TEXT"}};
    for (const Case& c : cases) {
        uint32_t size = 99;
        EXPECT_EQ(platform::LoadResourceData(module, c.name, c.type, &size), nullptr)
            << (c.name ? c.name : "null");
        EXPECT_EQ(size, 0u);
    }
}

TEST(ResourceModule, AnOwnTableAnswersAndTheFirstMatchWins) {
    static const unsigned char first[] = "one";
    static const unsigned char second[] = "two";
    // The size 3 leaves out the literal's own terminator.
    const platform::EmbeddedResource a = {"JSON", "SETTINGS.JSON", first, 3};
    const platform::EmbeddedResource b = {"json", "settings.json", second, 3};
    const platform::EmbeddedResource* const entries[] = {&a, &b};
    platform::ResourceModule module(entries, entries + 2);
    uint32_t size = 0;
    // Both entries match when case is ignored, so comparing the pointer, not the text, shows that
    // the first one was taken.
    EXPECT_EQ(platform::LoadResourceData(module, "Settings.Json", "JSON", &size), first);
    EXPECT_EQ(size, 3u);

    // Equal begin and end pointers make a module without entries.
    platform::ResourceModule empty(entries, entries);
    EXPECT_EQ(platform::LoadResourceData(empty, "SETTINGS.JSON", "JSON", &size), nullptr);
    EXPECT_EQ(size, 0u);
}

}  // namespace
