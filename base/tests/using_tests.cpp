/*
 * The module registry is tested through its use counts. Global uses and dependencies both hold a
 * module; when its last use goes, its shutdown runs and the modules it uses are released in turn,
 * so users shut down before what they use. Registered modules persist between tests, which
 * therefore take different names, and the shutdown functions log their order in one shared list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Using.h"

using namespace Quillmar;

namespace {
// Shared by the tests, so one that runs after another has logged must clear it first.
std::vector<std::string> s_order;
void ShutA() { s_order.push_back("A"); }
void ShutB() { s_order.push_back("B"); }
void ShutC() { s_order.push_back("C"); }
}  // namespace

TEST(ModuleRegistry, HashOfNames) {
    EXPECT_EQ(Using::HashName(""), 0x01000193u);
    uint32_t h = 0x01000193u;
    // One step of the hash: xor the byte in, then multiply, with the product wrapping at 32 bits.
    h = (h ^ 'a') * 0x01000193u;
    EXPECT_EQ(Using::HashName("a"), h);
    EXPECT_EQ(Using::GetModule("Test.Same"), Using::GetModule("Test.Same"));
    EXPECT_EQ(Using::FindModule("Test.NeverSeen"), nullptr);
}

TEST(ModuleRegistry, ShutdownsRunAfterTheirUsers) {
    // A uses B (twice declared), B uses C; C's global use goes first.
    Using::AddGlobalUse("Test.A");
    Using::SetShutdown("Test.A", ShutA);
    Using::AddGlobalUse("Test.B");
    Using::SetShutdown("Test.B", ShutB);
    Using::AddGlobalUse("Test.C");
    Using::SetShutdown("Test.C", ShutC);
    Using::AddDependency("Test.A", "Test.B");
    Using::AddDependency("Test.A", "Test.B");
    Using::AddDependency("Test.B", "Test.C");
    // The repeated declaration adds no second edge. B's count of 2 is its global use plus the one
    // held by A.
    EXPECT_EQ(Using::GetModule("Test.A")->m_usesCount, 1);
    EXPECT_EQ(Using::GetModule("Test.B")->m_useCount, 2);

    // C is still held by B, and B by A, so neither release may run a shutdown. Releasing A then
    // brings down the whole chain.
    Using::ReleaseGlobalUse("Test.C");
    Using::ReleaseGlobalUse("Test.B");
    EXPECT_TRUE(s_order.empty());
    Using::ReleaseGlobalUse("Test.A");
    EXPECT_EQ(s_order, (std::vector<std::string>{"A", "B", "C"}));
    Using::RunShutdowns();
    EXPECT_EQ(s_order.size(), 3u);  // each shutdown runs once
}

TEST(ModuleRegistry, ModuleWithoutShutdownStillReleasesItsUses) {
    s_order.clear();
    {
        // This object holds its use until the end of the block. After that, Test.Lower lives only
        // through Test.Plain.
        Using::ModuleUse lower("Test.Lower", ShutC);
        Using::AddDependency("Test.Plain", "Test.Lower");  // Plain never takes a use of its own
        Using::AddGlobalUse("Test.Plain");
    }
    EXPECT_TRUE(s_order.empty());
    Using::ReleaseGlobalUse("Test.Plain");
    EXPECT_EQ(s_order, std::vector<std::string>{"C"});
}

TEST(ModuleRegistry, CycleIsReported) {
    Using::AddDependency("Test.X", "Test.Y");
    testing::internal::CaptureStderr();
    // This second edge closes the cycle, so the capture has to begin before it.
    Using::AddDependency("Test.Y", "Test.X");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cycle involving Test.X\n");
    EXPECT_FALSE(Using::CheckCycles("Test.X"));
}

TEST(ModuleRegistryDeathTest, FullTablesAbortWithAMessage) {
    // The statements below run in a child process, so the tables they fill are not this process's
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            for (int i = 0; i < 40; ++i) Using::GetModule(("Test.Many." + std::to_string(i)).c_str());
        },
        "Module registry full");
    EXPECT_DEATH(
        {
            for (int i = 0; i < 140; ++i)
                Using::AddDependency("Test.Hub", ("Test.E" + std::to_string(i % 20)).c_str());
            for (int i = 0; i < 140; ++i) {
                // Repeated edges take no room, so the pairs must differ: i = 25 gives E5 using F1,
                // and all 140 pairs are distinct. With Hub's 20 edges that makes 160 edges over
                // just 28 names.
                Using::AddDependency(("Test.E" + std::to_string(i % 20)).c_str(),
                                     ("Test.F" + std::to_string(i / 20)).c_str());
            }
        },
        "Module registry full");
}

TEST(ModuleRegistry, StartUpRegistersTheBaseModulesInDependencyOrder) {
    // Each module is held by its global use and by the modules that use it, so it outlives them.
    struct Case {
        const char* name;
        // A lower bound, so that further users do not break the test.
        int minUsers;
    };
    for (const Case& c : {Case{"Quillmar::Memory", 5}, Case{"Quillmar::Thread", 2},
                          Case{"Quillmar::ThreadLocalStorage", 1}, Case{"Quillmar::AllocatorStacks", 1}}) {
        const Using::ModuleRecord* module = Using::FindModule(c.name);
        ASSERT_NE(module, nullptr) << c.name;
        EXPECT_NE(module->m_shutdown, nullptr) << c.name;
        EXPECT_GE(module->m_useCount, c.minUsers) << c.name;
    }
    // Looks at direct edges only. Both names must be registered, which the ASSERT_NE above has
    // established for the four used here.
    auto uses = [](const char* user, const char* used) {
        const Using::ModuleRecord* target = Using::FindModule(used);
        for (const Using::Edge* e = Using::FindModule(user)->m_uses; e; e = e->m_next) {
            if (e->m_module == target->m_index) return true;
        }
        return false;
    };
    EXPECT_TRUE(uses("Quillmar::Thread", "Quillmar::Memory"));
    EXPECT_TRUE(uses("Quillmar::ThreadLocalStorage", "Quillmar::Thread"));
    EXPECT_TRUE(uses("Quillmar::AllocatorStacks", "Quillmar::Memory"));
}
