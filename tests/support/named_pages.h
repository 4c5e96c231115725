// The shared-memory pages behind names on the Linux layer, for the suites
// linked with the static library that look at or plant them.
#pragma once

#ifndef _WIN32
#include <zarvo/platform/posix/names/named_object.h>
#include <zarvo/platform/posix/names/page_view.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace zarvo_test {

// The file of the page that `name` maps to.
inline std::string pageOf(const std::string& name) {
    std::string path;
    EXPECT_TRUE(zarvo_posix::namedObjectPath(name.c_str(), path)) << name;
    return std::string(zarvo_posix::kSharedMemoryFolder) + path;
}

// Makes `file` (which must not exist) with `text` and `mode`.
inline void plantFile(const std::string& file, const std::string& text, mode_t mode = 0600) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    fchmod(fd, mode);
    close(fd);
}

}  // namespace zarvo_test
#endif
