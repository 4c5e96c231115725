// The log lies in the user's state directory, after the XDG base-directory
// convention: $XDG_STATE_HOME/zarvo/deadlock.out when XDG_STATE_HOME is an
// absolute path, else $HOME/.local/state/zarvo/deadlock.out (the home from
// the environment, else from the password database).
//
// The directory is trusted the way OpenSSH trusts a path in a user's tree:
// once its links are resolved, every directory from the root down to it must
// belong to root or to the user and be writable by no one else. Otherwise
// another user could swap a directory on the way, or plant a link in it, and
// have any process of ours truncate a file of that user's choice. So a state
// directory that is a link into the user's own private tree works, and one
// that leads through a folder others may write (the system temporary folder
// included) or through another user's folder is refused. The walk opens each
// directory below the one before it without following links, so what is
// checked is what the file is opened in; the file itself is never a link.
//
// A log that is refused, or cannot be opened, is said once per process on
// standard error, with the reason, so that a developer trying the watchdog
// learns where the line went; later failures stay silent.
#include <zarvo/platform/internal/deadlock_log.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarvo_internal {

namespace {

#ifdef O_PATH
// The walk needs no read permission, so folders that the user may only pass
// through (mode 0711) do not stop it.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

bool isAbsolute(const char* path) { return path && path[0] == '/'; }

// The tests' seam (zarvo_posix_between_log_resolution_and_walk).
std::atomic<void (*)(const char*)> afterResolution{nullptr};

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
// are left for the walk that follows to find.
void makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) return;
    }
}

// The path with every link resolved, or "" when some part of it is missing.
std::string resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string result(real);
    free(real);
    return result;
}

bool trusted(const struct stat& info, uid_t user) {
    return (info.st_uid == 0 || info.st_uid == user) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr const char* kPathRule =
    "every directory on the log's resolved path must belong to root or to the user and be "
    "writable by no one else";

std::atomic<bool> notWrittenSaid{false};

// Says once per process why the log (or the graph beside it) was not
// written.
void sayNotWritten(const char* what, const std::string& why) {
    if (notWrittenSaid.exchange(true)) return;
    std::fprintf(stderr, "zarvo: the %s is not written: %s\n", what, why.c_str());
}

// Opens the directory of a resolved path, checking every directory from the
// root down; -1 when one of them is not trusted or has changed into a link,
// with the reason in `why`.
int openTrustedDirectory(const std::string& path, uid_t user, std::string& why) {
    int fd = open("/", kWalkFlags);
    std::string walked = "/";
    for (size_t start = 1; fd >= 0;) {
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
            why = walked + " cannot be examined";
            break;
        }
        if (!trusted(info, user)) {
            why = walked + ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? " may be written by other users"
                                                                       : " belongs to another user") +
                  " (" + kPathRule + ")";
            break;
        }
        if (start >= path.size()) return fd;
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        walked = path.substr(0, end);
        const int next = openat(fd, path.substr(start, end - start).c_str(), kWalkFlags);
        if (next < 0) {
            why = walked + " cannot be opened: " + std::strerror(errno) +
                  (errno == ELOOP ? " (it has become a link since the path was resolved)" : "");
        }
        close(fd);
        fd = next;
        start = end + 1;
    }
    if (fd >= 0) close(fd);
    return -1;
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

namespace {

// Makes `text` the whole content of `file` in the log's directory; `what`
// names the file in the notice of a failure. The file's path, "" when it was
// not written.
std::string writeLogFile(const char* file, const char* what, const char* text, const char* end) {
    const std::string directory = logDirectory();
    if (directory.empty()) {
        sayNotWritten(what, "neither XDG_STATE_HOME nor the home directory is an absolute path");
        return std::string();
    }
    makeDirectories(directory);
    const std::string path = resolved(directory);
    if (!isAbsolute(path.c_str())) {
        sayNotWritten(what, directory + " cannot be made: " + std::strerror(errno));
        return std::string();
    }
    if (void (*hook)(const char*) = afterResolution.load(std::memory_order_acquire)) hook(path.c_str());
    const uid_t user = geteuid();
    std::string why;
    const int dirFd = openTrustedDirectory(path, user, why);
    if (dirFd < 0) {
        sayNotWritten(what, why);
        return std::string();
    }
    // O_NONBLOCK keeps a FIFO in the log's place from blocking the open;
    // anything but a regular file that passes the same check is left as it
    // is, so the file is emptied only after the check.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = openat(dirFd, file, flags, 0600);
    const int openError = errno;
    close(dirFd);
    if (fd < 0) {
        sayNotWritten(what, path + "/" + file + " cannot be opened: " + std::strerror(openError) +
                                (openError == ELOOP ? " (the log is never written through a link)" : ""));
        return std::string();
    }
    std::string written;
    struct stat fileInfo {};
    if (fstat(fd, &fileInfo) == 0 && S_ISREG(fileInfo.st_mode) && trusted(fileInfo, user) &&
        ftruncate(fd, 0) == 0) {
        writeAll(fd, text, std::strlen(text));
        writeAll(fd, end, std::strlen(end));
        written = path + "/" + file;
    } else {
        sayNotWritten(what, path + "/" + file + " is not a regular file of the user's that only the user may write");
    }
    close(fd);
    return written;
}

}  // namespace

void forgetDeadlockLogNotice() { notWrittenSaid.store(false); }

void writeDeadlockLog(const char* line) { writeLogFile("deadlock.out", "deadlock log", line, "\n"); }

std::string writeDeadlockGraph(const char* text) {
    // Graphs come from several threads at once, unlike log lines, which the
    // report lock serialises.
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    std::string path = writeLogFile("deadlock.graph", "deadlock graph", text, "");
    pthread_mutex_unlock(&lock);
    return path;
}

}  // namespace zarvo_internal

// For tests linked with the static library, never exported: `hook` runs with
// the resolved directory between its resolution and the walk that opens it,
// where a test changes what the path leads to. Null removes it.
extern "C" void zarvo_posix_between_log_resolution_and_walk(void (*hook)(const char* directory)) {
    zarvo_internal::afterResolution.store(hook, std::memory_order_release);
}
