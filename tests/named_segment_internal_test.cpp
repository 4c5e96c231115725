// The shared-memory pages behind names on Linux: what a process refuses to
// trust (another user's file, one that others may open, a link, a file that
// is not the library's, a page of another layout or kind), that it leaves
// such files as they are, and that a page goes with its last holder, or is
// made afresh when its holders all died. Windows keeps names in its kernel:
// the suite skips there.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/child_process.h"
#include "support/named_pages.h"
#include "support/test_support.h"

namespace {

#ifndef _WIN32
// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-segment";
using zarvo_test::uniqueName;


bool exists(const std::string& file) {
    struct stat status {};
    return lstat(file.c_str(), &status) == 0;
}

std::string contents(const std::string& file) {
    std::string text;
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return "(none)";
    char buffer[4096];
    for (ssize_t length; (length = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(length));
    close(fd);
    return text;
}


// A page as an older library wrote it: the magic and layout 1 in the first
// words, and shorter than a page.
std::string olderLayout() {
    std::string text(336, '\0');
    const uint32_t words[2] = {zarvo_posix::kSegmentMagic, 1};
    text.replace(0, sizeof words, reinterpret_cast<const char*>(words), sizeof words);
    return text;
}
#endif

TEST(NamedSegment, WhatIsNotTheLibrarysOwnPageIsRefusedAndLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const DWORD accessDenied = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    const DWORD invalidHandle = static_cast<DWORD>(ERROR_INVALID_HANDLE);
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> plant;
        DWORD error;
    };
    const std::vector<Case> cases = {
        {"open to others", [](const std::string& file) { zarvo_test::plantFile(file, std::string(4096, '\0'), 0644); },
         accessDenied},
        {"a link", [](const std::string& file) { ASSERT_EQ(0, symlink("/dev/null", file.c_str())); }, accessDenied},
        {"not the library's", [](const std::string& file) { zarvo_test::plantFile(file, std::string(4096, 'x')); },
         invalidHandle},
        {"an older layout", [](const std::string& file) { zarvo_test::plantFile(file, olderLayout()); }, invalidHandle},
        {"another user's",
         [](const std::string& file) {
             zarvo_test::plantFile(file, std::string(4096, '\0'));
             if (geteuid() == 0) {
                 ASSERT_EQ(0, lchown(file.c_str(), 65534, 65534));
             }
         },
         geteuid() == 0 ? accessDenied : invalidHandle},
    };
    int index = 0;
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.what);
        const std::string name = uniqueName(kNamePrefix, "foreign-" + std::to_string(index++));
        const std::string file = zarvo_test::pageOf(name);
        planted.plant(file);
        const std::string before = contents(file);
        for (int kind = 0; kind < 2; ++kind) {
            SetLastError(0);
            HANDLE handle = kind == 0 ? CreateMutexA(nullptr, FALSE, name.c_str())
                                      : CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            EXPECT_EQ(nullptr, handle);
            EXPECT_EQ(planted.error, GetLastError());
            if (handle) CloseHandle(handle);
        }
        EXPECT_TRUE(exists(file));
        EXPECT_EQ(before, contents(file));
        unlink(file.c_str());
    }
#endif
}

TEST(NamedSegment, APageGoesWithItsLastHolderOrIsMadeAfreshWhenAllDied) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string name = uniqueName(kNamePrefix, "holders");
    const std::string file = zarvo_test::pageOf(name);
    HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
    HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_FALSE(exists(file));

    // A child that takes the name and is killed leaves its page behind; the
    // name is free all the same: new, and not abandoned, as a name whose
    // last handle went.
    {
        zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
        ASSERT_TRUE(child.started());
        ASSERT_EQ("0", child.readLine());
        child.kill();
        child.wait();
    }
    EXPECT_TRUE(exists(file));
    SetLastError(12345);
    HANDLE fresh = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fresh, 0));
    EXPECT_TRUE(ReleaseMutex(fresh));
    EXPECT_TRUE(CloseHandle(fresh));
    EXPECT_FALSE(exists(file));

    // A child that exits without closing (and owning) takes the page along.
    {
        zarvo_test::ChildProcess child("named_mutex_holder", {"count", name, "1"});
        ASSERT_TRUE(child.started());
        EXPECT_FALSE(child.readLine().empty());
        EXPECT_TRUE(exists(file));
        child.writeLine("end");
        EXPECT_EQ(0, child.wait());
    }
    EXPECT_FALSE(exists(file));

    // A name that another process holds as an event is not a mutex here.
    zarvo_test::ChildProcess holder("named_event_holder", {name});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ("0", holder.readLine());
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    holder.writeLine("end");
    EXPECT_EQ(0, holder.wait());
    EXPECT_FALSE(exists(file));
#endif
}

}  // namespace
