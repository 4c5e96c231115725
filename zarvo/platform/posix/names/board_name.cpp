// The name files of the wait boards (board_name.h).
#include <zarvo/platform/posix/names/board_name.h>

#include <zarvo/platform/posix/names/named_segment.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvo_posix {

namespace {

// Names of ended processes' boards that a new board removes at most.
constexpr int kReclaimOnCreation = 16;

constexpr uint32_t kNameMagic = 0x5a57424e;

constexpr size_t kRandomDigits = 16;

uint64_t randomBits() {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof random)) return random;
    static std::atomic<uint64_t> serial{0};
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    const uint64_t process = static_cast<uint32_t>(getpid());
    return (nanoseconds * 0x9e3779b97f4a7c15u) ^ (serial.fetch_add(1) << 32) ^ process;
}

// Removes a name file if it is still the one looked at.
void removeIfSame(const std::string& file, const struct stat& looked) {
    struct stat now {};
    if (lstat(file.c_str(), &now) == 0 && now.st_dev == looked.st_dev && now.st_ino == looked.st_ino)
        unlink(file.c_str());
}

bool nameFileShape(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0 &&
           status.st_size == static_cast<off_t>(sizeof(BoardName));
}

// The drafts of name files that makers which no longer exist left.
void reclaimDrafts(int& left) {
    DIR* folder = opendir(kSharedMemoryFolder);
    if (!folder) return;
    const std::string prefix = boardPrefix() + "new-";
    std::vector<std::string> drafts;
    while (dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const long pid = std::strtol(entry->d_name + prefix.size(), nullptr, 10);
        if (pid > 0 && pid <= 0x7fffffff && noProcess(static_cast<pid_t>(pid))) drafts.push_back(entry->d_name);
    }
    closedir(folder);
    for (const std::string& component : drafts) {
        if (left == 0) break;
        const std::string file = folderFile(component);
        struct stat looked {};
        if (lstat(file.c_str(), &looked) == 0 && S_ISREG(looked.st_mode) && looked.st_uid == geteuid()) {
            unlink(file.c_str());
            --left;
        }
    }
}

}  // namespace

std::string boardPrefix() { return "zarvo-" + std::to_string(geteuid()) + "-waits-"; }

std::string folderFile(const std::string& component) { return std::string(kSharedMemoryFolder) + "/" + component; }

pid_t pidOfName(const char* component, const std::string& prefix) {
    if (std::strncmp(component, prefix.c_str(), prefix.size()) != 0) return 0;
    const char* digits = component + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (digits[0] < '1' || digits[0] > '9' || !end || *end != '-' || pid <= 0 || pid > 0x7fffffff) return 0;
    const char* random = end + 1;
    if (std::strlen(random) != kRandomDigits) return 0;
    for (const char* c = random; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return 0;
    return static_cast<pid_t>(pid);
}

bool noProcess(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

NameLook lookAtName(const std::string& file, pid_t pid, BoardName& name) {
    struct stat looked {};
    if (lstat(file.c_str(), &looked) != 0) return NameLook::Gone;
    if (looked.st_uid != geteuid()) return NameLook::Foreign;
    if (!nameFileShape(looked)) {
        // Of the user but of no shape a reader opens (a name cut short, say):
        // removed, unread, once no process has its id, as a damaged one is.
        if (S_ISREG(looked.st_mode) && noProcess(pid)) {
            removeIfSame(file, looked);
            return NameLook::Ended;
        }
        return NameLook::Refused;
    }
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? NameLook::Gone : NameLook::Refused;
    struct stat opened {};
    const bool same = fstat(fd, &opened) == 0 && opened.st_dev == looked.st_dev && opened.st_ino == looked.st_ino &&
                      nameFileShape(opened);
    const bool read = same && pread(fd, &name, sizeof name, 0) == static_cast<ssize_t>(sizeof name);
    close(fd);
    if (!same) return NameLook::Refused;
    const bool whole = read && name.magic == kNameMagic && name.layout == zarvo_board::kBoardLayout &&
                       name.pid == pid && name.descriptor >= 0 && name.identity != 0;
    if (!whole) {
        // Damaged, or zeroed: removed only when no process has its id.
        if (!noProcess(pid)) return NameLook::Damaged;
        removeIfSame(file, looked);
        return NameLook::Ended;
    }
    if (!processRuns(pid, name.identity)) {
        removeIfSame(file, looked);
        return NameLook::Ended;
    }
    return NameLook::Live;
}

std::vector<NameEntry> boardNames() {
    std::vector<NameEntry> names;
    DIR* folder = opendir(kSharedMemoryFolder);
    if (!folder) return names;
    const std::string prefix = boardPrefix();
    while (dirent* entry = readdir(folder)) {
        if (const pid_t pid = pidOfName(entry->d_name, prefix)) names.push_back({entry->d_name, pid});
    }
    closedir(folder);
    std::sort(names.begin(), names.end(), [](const NameEntry& a, const NameEntry& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.component < b.component;
    });
    return names;
}

void reclaimEndedBoards(pid_t self) {
    int left = kReclaimOnCreation;
    reclaimDrafts(left);
    for (const NameEntry& entry : boardNames()) {
        if (entry.pid == self || left == 0) continue;
        BoardName name {};
        if (lookAtName(folderFile(entry.component), entry.pid, name) == NameLook::Ended) --left;
    }
}

bool nameBoard(pid_t pid, int descriptor, char* named, size_t namedSize) {
    BoardName name {};
    name.magic = kNameMagic;
    name.layout = zarvo_board::kBoardLayout;
    name.pid = pid;
    name.descriptor = descriptor;
    name.identity = ownIdentity();
    // Written under a private name and linked into place whole, so that no
    // reader sees a name half written.
    char building[96];
    std::snprintf(building, sizeof building, "%snew-%d-%016llx", boardPrefix().c_str(), static_cast<int>(pid),
                  static_cast<unsigned long long>(randomBits()));
    const std::string draft = folderFile(building);
    const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        fchmod(fd, 0600) == 0 && pwrite(fd, &name, sizeof name, 0) == static_cast<ssize_t>(sizeof name);
    close(fd);
    bool linked = false;
    for (int attempt = 0; written && !linked && attempt < 8; ++attempt) {
        char component[96];
        std::snprintf(component, sizeof component, "%s%d-%016llx", boardPrefix().c_str(), static_cast<int>(pid),
                      static_cast<unsigned long long>(randomBits()));
        const std::string file = folderFile(component);
        if (file.size() >= namedSize) break;
        // A taken name is never replaced: link fails on it.
        if (link(draft.c_str(), file.c_str()) == 0) {
            std::memcpy(named, file.c_str(), file.size() + 1);
            linked = true;
        } else if (errno != EEXIST) {
            break;
        }
    }
    unlink(draft.c_str());
    return linked;
}

}  // namespace zarvo_posix
