// The log lies in the user's state directory, after the XDG base-directory
// convention: $XDG_STATE_HOME/zarvo/deadlock.out when XDG_STATE_HOME is an
// absolute path, else $HOME/.local/state/zarvo/deadlock.out (the home from
// the environment, else from the password database).
//
// The file is written only inside a directory that no other user can write,
// and never through a symbolic link: otherwise another user could plant a
// link there and have any process of ours truncate a file of its choice.
#include <zarvo/platform/internal/deadlock_log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarvo_internal {

namespace {

bool isAbsolute(const char* path) { return path && path[0] == '/'; }

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (isAbsolute(home)) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        isAbsolute(found->pw_dir)) {
        return found->pw_dir;
    }
    return std::string();
}

std::string logDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (isAbsolute(state)) return std::string(state) + "/zarvo";
    std::string home = homeDirectory();
    if (home.empty()) return std::string();
    return home + "/.local/state/zarvo";
}

// Creates each missing directory of the path, private to the user. Failures
// are left for the open that follows to find.
void makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) return;
    }
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace

void writeDeadlockLog(const char* line) {
    const std::string directory = logDirectory();
    if (directory.empty()) return;
    makeDirectories(directory);

    // Everything below goes through the directory's descriptor, so the checks
    // and the open see the same directory.
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    struct stat dirInfo {};
    if (fstat(dirFd, &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode) || dirInfo.st_uid != geteuid() ||
        (dirInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(dirFd);
        return;
    }
    // O_NONBLOCK keeps a FIFO in the log's place from blocking the open;
    // anything but a regular file is left unwritten.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = openat(dirFd, "deadlock.out", flags, 0600);
    close(dirFd);
    if (fd < 0) return;
    struct stat fileInfo {};
    if (fstat(fd, &fileInfo) == 0 && S_ISREG(fileInfo.st_mode)) {
        writeAll(fd, line, std::strlen(line));
        writeAll(fd, "\n", 1);
    }
    close(fd);
}

}  // namespace zarvo_internal
