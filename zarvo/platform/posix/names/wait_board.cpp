// The wait board of a process on Linux: the shared-memory file
// "/zarvo-<uid>-waits-<pid>" of kSharedMemoryFolder, mode 0600, made on the
// process's first sleep under a private name and moved into place whole. No
// descriptor is kept: the process maps it and closes the file at once. It
// records the process's identity as the holder tables do, so a reader tells
// the board of a process that ended (or of an earlier process with the same
// id) from a live one and removes it; a new board removes a bounded number of
// such boards too. The board is a shared page of the user's, beside the
// named ones; what it says of an object comes from its kind's table
// (ObjectOps::describeWaited and describeOwned).
//
// Readers open a board as the named pages are opened: never through a link,
// only a regular file of the calling user that nobody else may open, mapped
// read-only.
#include <zarvo/platform/internal/wait_board_platform.h>

#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/names/named_segment.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace zarvo_posix {

namespace {

using zarvo_board::Board;

constexpr size_t kBoardSize = (sizeof(Board) + 4095) & ~size_t(4095);
// Boards of ended processes that a new board removes at most.
constexpr int kReclaimOnCreation = 16;

std::string boardPrefix() { return "zarvo-" + std::to_string(geteuid()) + "-waits-"; }

std::string boardFile(pid_t pid) {
    return std::string(kSharedMemoryFolder) + "/" + boardPrefix() + std::to_string(pid);
}

pthread_mutex_t boardLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Board*> ownBoard{nullptr};
std::atomic<uint32_t> boardGeneration{1};
bool creationFailed = false;

// A fork's child has its parent's board mapped: it makes its own on its
// first sleep.
void forgetBoardInChild() {
    Board* inherited = ownBoard.exchange(nullptr);
    if (inherited) munmap(inherited, kBoardSize);
    boardGeneration.fetch_add(1);
    creationFailed = false;
    pthread_mutex_init(&boardLock, nullptr);
}

enum class Opened { Board, Gone, Refused };

// Maps the board file read-only after the checks of the named pages.
Opened openBoard(const std::string& file, const Board*& board, struct stat& status) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Opened::Gone : Opened::Refused;
    void* memory = MAP_FAILED;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & 077) == 0 && static_cast<size_t>(status.st_size) >= kBoardSize) {
        memory = mmap(nullptr, kBoardSize, PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (memory == MAP_FAILED) return Opened::Refused;
    board = static_cast<const Board*>(memory);
    return Opened::Board;
}

bool wholeBoard(const Board& board, pid_t pid) {
    return board.magic.load(std::memory_order_acquire) == zarvo_board::kBoardMagic &&
           board.layout == zarvo_board::kBoardLayout && board.size == sizeof(Board) && board.pid == pid;
}

// Removes a board whose process ended, if the file is still the one looked at.
void removeIfSame(const std::string& file, const struct stat& looked) {
    struct stat now {};
    if (lstat(file.c_str(), &now) == 0 && now.st_dev == looked.st_dev && now.st_ino == looked.st_ino)
        unlink(file.c_str());
}

// Looks at the board of `pid`: hands it to `visit` while its process runs,
// removes it once the process has ended. False when there was none to read.
template <typename Visit>
bool lookAtBoard(pid_t pid, Visit visit) {
    const std::string file = boardFile(pid);
    const Board* board = nullptr;
    struct stat status {};
    if (openBoard(file, board, status) != Opened::Board) return false;
    bool read = false;
    if (wholeBoard(*board, pid)) {
        if (processRuns(pid, board->startTime)) {
            visit(*board);
            read = true;
        } else {
            removeIfSame(file, status);
        }
    }
    munmap(const_cast<Board*>(board), kBoardSize);
    return read;
}

// The process ids of the boards in the folder.
std::vector<pid_t> boardPids() {
    std::vector<pid_t> pids;
    DIR* folder = opendir(kSharedMemoryFolder);
    if (!folder) return pids;
    const std::string prefix = boardPrefix();
    while (dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* digits = entry->d_name + prefix.size();
        char* end = nullptr;
        const long pid = std::strtol(digits, &end, 10);
        if (*digits && end && *end == '\0' && pid > 0 && pid <= 0x7fffffff) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(folder);
    std::sort(pids.begin(), pids.end());
    return pids;
}

void reclaimEndedBoards(pid_t self) {
    int left = kReclaimOnCreation;
    for (pid_t pid : boardPids()) {
        if (pid == self || left == 0) continue;
        const std::string file = boardFile(pid);
        const Board* board = nullptr;
        struct stat status {};
        if (openBoard(file, board, status) != Opened::Board) continue;
        if (wholeBoard(*board, pid) && !processRuns(pid, board->startTime)) {
            removeIfSame(file, status);
            --left;
        }
        munmap(const_cast<Board*>(board), kBoardSize);
    }
}

Board* makeBoard() {
    static std::atomic<uint32_t> serial{0};
    const pid_t pid = getpid();
    // Under the boards' own prefix, which the listing of named pages skips.
    const std::string building = std::string(kSharedMemoryFolder) + "/" + boardPrefix() + "new-" +
                                 std::to_string(pid) + "-" + std::to_string(serial.fetch_add(1));
    const int fd = open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* memory = MAP_FAILED;
    if (fchmod(fd, 0600) == 0 && ftruncate(fd, static_cast<off_t>(kBoardSize)) == 0)
        memory = mmap(nullptr, kBoardSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        unlink(building.c_str());
        return nullptr;
    }
    Board* board = static_cast<Board*>(memory);
    board->layout = zarvo_board::kBoardLayout;
    board->size = sizeof(Board);
    board->pid = pid;
    board->startTime = ownIdentity();
    board->magic.store(zarvo_board::kBoardMagic, std::memory_order_release);
    // Replaces a board that an ended process with the same id left.
    if (rename(building.c_str(), boardFile(pid).c_str()) != 0) {
        unlink(building.c_str());
        munmap(memory, kBoardSize);
        return nullptr;
    }
    reclaimEndedBoards(pid);
    return board;
}

std::string threadName(pid_t pid, pid_t tid) {
    const std::string file = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm";
    std::string name;
    if (FILE* comm = std::fopen(file.c_str(), "re")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, comm)) name = buffer;
        std::fclose(comm);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// A process that ends normally takes its board's name with it; the mapping
// stays for threads that still sleep during the exit.
struct BoardRemoval {
    ~BoardRemoval() {
        const Board* board = ownBoard.load(std::memory_order_acquire);
        if (board && board->pid == getpid()) unlink(boardFile(board->pid).c_str());
    }
} boardRemoval;

}  // namespace

}  // namespace zarvo_posix

namespace zarvo_internal {

using namespace zarvo_posix;

zarvo_board::Board* ownWaitBoard(uint32_t& generation) {
    Board* board = ownBoard.load(std::memory_order_acquire);
    if (!board) {
        StopsHeldOff held;
        pthread_mutex_lock(&boardLock);
        board = ownBoard.load(std::memory_order_relaxed);
        if (!board && !creationFailed) {
            static const bool registered = pthread_atfork(nullptr, nullptr, forgetBoardInChild) == 0;
            (void)registered;
            board = makeBoard();
            creationFailed = board == nullptr;
            ownBoard.store(board, std::memory_order_release);
        }
        pthread_mutex_unlock(&boardLock);
    }
    generation = boardGeneration.load(std::memory_order_relaxed);
    return board;
}

uint32_t waitBoardGeneration() { return boardGeneration.load(std::memory_order_relaxed); }

int32_t boardProcessId() { return static_cast<int32_t>(getpid()); }

int32_t boardThreadId() { return static_cast<int32_t>(currentThreadId()); }

uint64_t boardNowMs() {
    // The coarse clock: a few milliseconds of grain, read without a system
    // call and without the fine clock's extra cost.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void describeWaitedObject(HANDLE handle, zarvo_board::WaitedObject& shown) {
    // The thread's cache holds a reference as long as the entry stands; the
    // table is asked only for a handle not in it.
    ThreadRecord* self = existingThreadRecord();
    KernelObject* object = self ? cachedHandleObject(*self, handle) : nullptr;
    HandleRef ref;
    if (!object) {
        ref = referenceHandle(handle, nullptr);
        object = ref.get();
    }
    if (!object) return;
    BoardDescription seen;
    seen.key = reinterpret_cast<uintptr_t>(object);
    if (object->ops->describeWaited) object->ops->describeWaited(object, seen);
    shown.key.value = seen.key;
    shown.key.named = seen.named ? 1 : 0;
    shown.ownerPid = seen.ownerPid;
    shown.ownerTid = seen.ownerTid;
}

uint32_t describeOwnedObjects(zarvo_board::OwnedObject* owned, uint32_t max, uint32_t& total) {
    total = 0;
    ThreadRecord* self = existingThreadRecord();
    if (!self) return 0;
    uint32_t written = 0;
    auto add = [&](OwnableObject* object) {
        ++total;
        if (written == max) return;
        BoardDescription seen;
        seen.key = reinterpret_cast<uintptr_t>(object);
        if (object->ops->describeOwned) object->ops->describeOwned(object, seen);
        zarvo_board::OwnedObject& entry = owned[written++];
        entry = zarvo_board::OwnedObject{};
        entry.key.value = seen.key;
        entry.key.named = seen.named ? 1 : 0;
        entry.count = seen.count;
    };
    // The oldest first: ownedFirst, then the list from its tail (it is
    // newest first).
    if (self->ownedFirst) add(self->ownedFirst);
    OwnableObject* oldest = self->ownedHead;
    while (oldest && oldest->ownedNext) oldest = oldest->ownedNext;
    for (OwnableObject* object = oldest; object; object = object->ownedPrev) add(object);
    return written;
}

bool boardThreadRuns(int32_t tid) {
    // The process's own task folder: a thread that ended has none.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    struct stat status {};
    return stat(task.c_str(), &status) == 0 || errno != ENOENT;
}

void readWaitBoards(const std::vector<int32_t>& pids, std::vector<zarvo_board::WaitRecord>& out) {
    const pid_t self = getpid();
    std::vector<pid_t> wanted(pids.begin(), pids.end());
    if (wanted.empty()) {
        wanted = boardPids();
        if (ownBoard.load(std::memory_order_acquire) && !std::count(wanted.begin(), wanted.end(), self))
            wanted.push_back(self);
    }
    const size_t first = out.size();
    for (pid_t pid : wanted) {
        Board* own = ownBoard.load(std::memory_order_acquire);
        if (pid == self && own) {
            zarvo_board::readBoard(*own, out);
        } else {
            lookAtBoard(pid, [&out](const Board& board) { zarvo_board::readBoard(board, out); });
        }
    }
    for (size_t i = first; i < out.size(); ++i) out[i].thread = threadName(out[i].pid, out[i].tid);
}

}  // namespace zarvo_internal
