/*
 * Starts real programs through the plain and the elevated spawn calls and checks the error codes,
 * process ids and exit codes that come back, then looks up user identities. The id from a
 * successful spawn goes to a Child, whose Wait hands out the exit code once. PATH, SUDO_UID and
 * PKEXEC_UID belong to the whole process and steer the results, so the tests set them right before
 * the calls that read them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "testkit/testkit.h"

namespace {

TEST(Elevator, WithoutPkexecEveryRequestIsDeclined) {
    testkit::TempDir empty;
    const char* saved = std::getenv("PATH");
    // Copied before setenv, because a later change to the environment may invalidate the pointer
    // getenv gave.
    const std::string path = saved ? saved : "";
    setenv("PATH", empty.Path().c_str(), 1);
    platform::SpawnRequest request;
    request.path = "/bin/true";
    platform::ProcessId pid = -1;
    const int error = platform::DefaultElevator().Spawn(request, &pid);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(pid, -1);
}

// pkexec answers once the user has: it becomes the program, or ends with 126 (dismissed) or 127 (not
// authorized, no agent to ask). Stand-in pkexec scripts on PATH play both.
TEST(Elevator, AnswersOnceThePromptIsAnswered) {
    const struct {
        const char* script;
        int error;
    } cases[] = {
        {"#!/bin/sh\nsleep 0.2\nexec \"$@\"\n", 0},
        {"#!/bin/sh\nsleep 0.2\nexit 126\n", EACCES},
        {"#!/bin/sh\nexit 127\n", EACCES},
    };
    for (const auto& c : cases) {
        testkit::TempDir bin;
        testkit::WriteFile(bin / "pkexec", c.script);
        ASSERT_EQ(chmod((bin / "pkexec").c_str(), 0755), 0);
        testkit::ScopedEnv env;
        env.Set("PATH", (bin.Path() + ":/usr/bin:/bin").c_str());
        ASSERT_TRUE(platform::DefaultElevator().CanAsk());
        platform::SpawnRequest request;
        request.path = "/bin/sh";
        // The slash binds tighter than the plus, so this appends the full path of "out" to the
        // echo command.
        request.arguments = {"-c", "echo started > " + bin / "out"};
        platform::ProcessId pid = -1;
        EXPECT_EQ(platform::DefaultElevator().Spawn(request, &pid), c.error) << c.script;
        if (c.error == 0) {
            // The script execs the request, so the process keeps its id and waiting on pid waits
            // for the requested shell itself. Only after that exit is the output file complete.
            platform::Child child(pid);
            int code = -1;
            EXPECT_EQ(child.Wait(10000, &code), platform::Child::EXITED);
            EXPECT_EQ(testkit::ReadFile(bin / "out"), "started\n");
        } else {
            EXPECT_EQ(pid, -1);
        }
    }
}

TEST(Spawn, ReportsAMissingProgramAndWaitsForTheExit) {
    platform::SpawnRequest request;
    platform::ProcessId pid = -1;
    request.path = "/no/such/program";
    EXPECT_EQ(platform::Spawn(request, &pid), ENOENT);
    request.runAs = nullptr;
    request.path = "/bin/sh";
    request.arguments = {"-c", "kill -9 $$"};
    ASSERT_EQ(platform::Spawn(request, &pid), 0);
    platform::Child child(pid);
    int code = 0;
    EXPECT_EQ(child.Wait(10000, &code), platform::Child::EXITED);
    // A death by signal is reported as 128 plus the signal number, the shell's convention: signal
    // 9 gives 137.
    EXPECT_EQ(code, 128 + 9);
    EXPECT_EQ(child.Wait(0, &code), platform::Child::FAILED);  // already waited for
}

TEST(Identity, UsersFromTheDatabaseAndTheEnvironment) {
    platform::UserIdentity user;
    ASSERT_TRUE(platform::LookupUser(0, &user));
    EXPECT_EQ(user.name, "root");
    EXPECT_EQ(user.gid, 0u);
    // The number is above 2147483647, so it also shows that ids are not squeezed through a signed
    // 32-bit type. The struct still holds root from the lookup before, so the empty name below
    // proves that the old one was cleared.
    ASSERT_TRUE(platform::LookupUser(4000000000u, &user));  // unknown: its own number as group
    EXPECT_EQ(user.gid, 4000000000u);
    EXPECT_TRUE(user.name.empty());

    const char* saved[2] = {std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID")};
    const std::string values[2] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
    // An unusable SUDO_UID does not end the search: with "x" and "1002" the answer is 1002. A
    // number must be the whole text and not negative, so "12ab" and "-1" count as no user.
    const struct {
        const char* sudo;
        const char* pkexec;
        bool found;
        platform::UserId uid;
    } cases[] = {
        {"1000", nullptr, true, 1000}, {nullptr, "1001", true, 1001}, {"x", "1002", true, 1002},
        {"-1", nullptr, false, 0},     {"12ab", nullptr, false, 0},   {nullptr, nullptr, false, 0},
    };
    for (const auto& c : cases) {
        c.sudo ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        c.pkexec ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        platform::UserId uid = 0;
        EXPECT_EQ(platform::InvokingUserFromEnvironment(&uid), c.found) << (c.sudo ? c.sudo : "-");
        if (c.found) {
            EXPECT_EQ(uid, c.uid);
        }
    }
    // The saved pointers serve only as flags for "was set" here; the text to restore comes from
    // the copies.
    saved[0] ? setenv("SUDO_UID", values[0].c_str(), 1) : unsetenv("SUDO_UID");
    saved[1] ? setenv("PKEXEC_UID", values[1].c_str(), 1) : unsetenv("PKEXEC_UID");
}

}  // namespace
