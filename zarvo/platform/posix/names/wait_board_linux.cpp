// The wait board of a process on Linux. The board itself is a sealed
// anonymous file (memfd) of the process, which nobody can shrink or grow:
// the process writes it through a mapping that no other process can cut
// short, so no one but the process itself can make its sleeps fault. Other
// readers find it through its name, the shared-memory file
// "/zarvo-<uid>-waits-<pid>-<16 hex digits>" of kSharedMemoryFolder, mode
// 0600, made with O_EXCL under random bits (retried on a taken name, so no
// one can take a board's name in advance), which holds only where the board
// is: the process's descriptor of it and the process's identity. A reader
// opens the board as /proc/<pid>/fd/<descriptor>, checks that it is a sealed
// file of the user of the board's size, and copies it with pread into its
// own memory, where every field is checked before it is believed; it never
// maps another process's board.
//
// A name file that is not a regular file of the user of the right size is
// skipped after an lstat, without being opened. A name whose process ended
// (or whose id another process now has) is removed by the readers and by
// each new board (a bounded number at a time); so is one that names no
// running process at all, whatever it holds. What the board says of an
// object comes from its kind's table (ObjectOps::describeWaited and
// describeOwned).
#include <zarvo/platform/internal/wait_board_platform.h>

#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/names/board_name.h>
#include <zarvo/platform/posix/names/named_segment.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace zarvo_posix {

namespace {

using zarvo_board::Board;
using zarvo_board::BoardNote;

constexpr size_t kBoardSize = (sizeof(Board) + 4095) & ~size_t(4095);
pthread_mutex_t boardLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Board*> ownBoard{nullptr};
std::atomic<uint32_t> boardGeneration{1};
bool creationFailed = false;
int ownDescriptor = -1;
// The name file of this process's board, for its removal at exit.
char ownName[128] = {};

void forgetChecksInChild();

// A fork's child has its parent's board mapped and its descriptor: it makes
// its own on its first sleep.
void forgetBoardInChild() {
    Board* inherited = ownBoard.exchange(nullptr);
    if (inherited) munmap(inherited, kBoardSize);
    if (ownDescriptor >= 0) close(ownDescriptor);
    ownDescriptor = -1;
    ownName[0] = '\0';
    boardGeneration.fetch_add(1);
    creationFailed = false;
    pthread_mutex_init(&boardLock, nullptr);
    forgetChecksInChild();
}

// What the checks keep between readings: the folder's board names as of
// its last change, the names of other users' files among them (which can
// never become the user's board, so are not looked at again), and what the
// other processes' boards said a moment ago. Made once and never freed: a
// thread may sleep during the process's exit.
struct CheckCache {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool listed = false;
    struct stat folder {};
    std::vector<NameEntry> names;
    std::set<std::string> foreign;
    bool read = false;
    uint64_t readMs = 0;
    std::vector<zarvo_board::WaitRecord> waits;
    std::vector<BoardNote> notes;
};
CheckCache* checkCache = nullptr;
// How long what other processes' boards said stands for what they say now.
constexpr uint64_t kOthersKeptMs = 50;

// The parent's threads hold nothing in the child; what it read is forgotten.
void forgetChecksInChild() {
    if (!checkCache) return;
    pthread_mutex_init(&checkCache->lock, nullptr);
    checkCache->listed = false;
    checkCache->read = false;
}

Board* makeBoard() {
    const pid_t pid = getpid();
    const int fd = static_cast<int>(memfd_create("zarvo-waits", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) return nullptr;
    void* memory = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(kBoardSize)) == 0 &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        memory = mmap(nullptr, kBoardSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    Board* board = static_cast<Board*>(memory);
    board->layout = zarvo_board::kBoardLayout;
    board->size = sizeof(Board);
    board->pid = pid;
    board->startTime = ownIdentity();
    board->magic.store(zarvo_board::kBoardMagic, std::memory_order_release);
    if (!nameBoard(pid, fd, ownName, sizeof ownName)) {
        munmap(memory, kBoardSize);
        close(fd);
        return nullptr;
    }
    ownDescriptor = fd;
    reclaimEndedBoards(pid);
    return board;
}

// A private copy of another process's board, read with pread: the slots
// that changed while they were copied are left out (their thread id
// cleared), since a copy cannot be read again.
enum class BoardCopyResult { Copied, Gone, Damaged };

BoardCopyResult copyBoard(pid_t pid, const BoardName& name, Board& copy) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(name.descriptor);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? BoardCopyResult::Gone : BoardCopyResult::Damaged;
    struct BoardFile {
        int fd;
        ~BoardFile() { close(fd); }
    } file{fd};
    struct stat status {};
    const int seals = fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_size != static_cast<off_t>(kBoardSize) || seals < 0 || !(seals & F_SEAL_SHRINK))
        return BoardCopyResult::Damaged;
    constexpr size_t header = offsetof(Board, slots);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&copy);
    if (pread(fd, bytes, header, 0) != static_cast<ssize_t>(header)) return BoardCopyResult::Damaged;
    if (!zarvo_board::boardHeaderWhole(copy, pid) || copy.startTime != name.identity) return BoardCopyResult::Damaged;
    const uint32_t used = copy.slotsUsed.load(std::memory_order_relaxed);
    const size_t length = sizeof(zarvo_board::Slot) * used;
    if (length == 0) return BoardCopyResult::Copied;
    std::unique_ptr<zarvo_board::Slot[]> again(new zarvo_board::Slot[used]);
    if (pread(fd, bytes + header, length, static_cast<off_t>(header)) != static_cast<ssize_t>(length) ||
        pread(fd, again.get(), length, static_cast<off_t>(header)) != static_cast<ssize_t>(length))
        return BoardCopyResult::Damaged;
    // A slot whose sequence is the same and even in both copies did not
    // change between the first copy's reading of it and the second's. One
    // caught changing is copied again, for a while; one whose sequence
    // stays odd all that while is no writer's doing.
    for (uint32_t i = 0; i < used; ++i) {
        const uint32_t first = copy.slots[i].sequence.load(std::memory_order_relaxed);
        if (first == again[i].sequence.load(std::memory_order_relaxed) && !(first & 1)) continue;
        const off_t at = static_cast<off_t>(header + sizeof(zarvo_board::Slot) * i);
        bool settled = false;
        uint32_t seen = again[i].sequence.load(std::memory_order_relaxed);
        bool moved = seen != first;
        for (int attempt = 0; attempt < 40 && !settled; ++attempt) {
            if (pread(fd, &copy.slots[i], sizeof(zarvo_board::Slot), at) != sizeof(zarvo_board::Slot) ||
                pread(fd, &again[i], sizeof(zarvo_board::Slot), at) != sizeof(zarvo_board::Slot))
                return BoardCopyResult::Damaged;
            const uint32_t now = copy.slots[i].sequence.load(std::memory_order_relaxed);
            settled = now == again[i].sequence.load(std::memory_order_relaxed) && !(now & 1);
            moved = moved || now != seen;
            seen = now;
            if (!settled) {
                const timespec pause = {0, 2000000};
                nanosleep(&pause, nullptr);
            }
        }
        if (!settled && !moved) return BoardCopyResult::Damaged;
        if (!settled) copy.slots[i].tid.store(0, std::memory_order_relaxed);
    }
    return BoardCopyResult::Copied;
}

// The board of `pid` copied and read into `reading`; notes what kept it out.
// False for a file of another user.
bool readOtherBoard(pid_t pid, const std::string& file, zarvo_board::Reading& reading, Board& copy) {
    BoardName name {};
    const NameLook look = lookAtName(file, pid, name);
    if (look == NameLook::Foreign) {
        reading.notes.push_back({0, BoardNote::What::Foreign, 1});
        return false;
    }
    switch (look) {
    case NameLook::Live: break;
    case NameLook::Refused: reading.notes.push_back({pid, BoardNote::What::Skipped, 1}); return true;
    case NameLook::Foreign: return false;
    case NameLook::Damaged: reading.notes.push_back({pid, BoardNote::What::Damaged, 1}); return true;
    case NameLook::Ended:
    case NameLook::Gone: return true;
    }
    const BoardCopyResult copied = copyBoard(pid, name, copy);
    if (copied == BoardCopyResult::Gone) return true;
    if (copied == BoardCopyResult::Damaged ||
        !zarvo_board::readBoard(copy, reading.waits, zarvo_board::BoardCopy::Private)) {
        reading.notes.push_back({pid, BoardNote::What::Damaged, 1});
        return true;
    }
    if (const uint32_t unlisted = copy.unlisted.load(std::memory_order_relaxed))
        reading.notes.push_back({pid, BoardNote::What::Unlisted, unlisted});
    return true;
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
        if (board && board->pid == getpid() && ownName[0]) unlink(ownName);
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

namespace {

// The calling thread's claimed slot, freed as the thread ends unless a fork
// replaced the board since.
struct SlotOfThisThread {
    std::atomic<int32_t>* tid = nullptr;
    uint32_t generation = 0;
    ~SlotOfThisThread() {
        if (tid && waitBoardGeneration() == generation) tid->store(0, std::memory_order_release);
    }
};
thread_local SlotOfThisThread slotOfThisThread;

}  // namespace

void freeSlotAtThreadEnd(std::atomic<int32_t>* tid, uint32_t generation) {
    slotOfThisThread.tid = tid;
    slotOfThisThread.generation = generation;
}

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
        entry.kind = seen.kind;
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

namespace {

// Reads the boards of `names` other than this process's into `reading`;
// `foreign` gathers the files of other users met.
void readOtherBoards(const std::vector<NameEntry>& names, pid_t self, const std::vector<int32_t>& pids,
                     zarvo_board::Reading& reading, std::set<std::string>* foreign) {
    std::unique_ptr<Board> copy;
    for (const NameEntry& entry : names) {
        if (entry.pid == self || (!pids.empty() && !std::count(pids.begin(), pids.end(), entry.pid))) continue;
        if (!copy) copy.reset(new Board);
        if (!readOtherBoard(entry.pid, folderFile(entry.component), reading, *copy) && foreign)
            foreign->insert(entry.component);
    }
}

// Other processes' boards for a check: what they said a moment ago while
// it stands, else read again, with the folder listed again only when it
// has changed.
void readOthersForCheck(pid_t self, zarvo_board::Reading& reading) {
    static CheckCache* const cache = [] {
        checkCache = new CheckCache;
        return checkCache;
    }();
    pthread_mutex_lock(&cache->lock);
    const uint64_t now = zarvo_internal::boardNowMs();
    if (!cache->read || now - cache->readMs > kOthersKeptMs) {
        struct stat folder {};
        const bool changed = stat(kSharedMemoryFolder, &folder) != 0 || !cache->listed ||
                             folder.st_ino != cache->folder.st_ino ||
                             folder.st_mtim.tv_sec != cache->folder.st_mtim.tv_sec ||
                             folder.st_mtim.tv_nsec != cache->folder.st_mtim.tv_nsec;
        if (changed) {
            cache->names.clear();
            for (NameEntry& entry : boardNames())
                if (!cache->foreign.count(entry.component)) cache->names.push_back(std::move(entry));
            cache->folder = folder;
            cache->listed = true;
        }
        zarvo_board::Reading others;
        std::set<std::string> foreign;
        readOtherBoards(cache->names, self, {}, others, &foreign);
        if (!foreign.empty()) {
            cache->foreign.insert(foreign.begin(), foreign.end());
            cache->names.erase(std::remove_if(cache->names.begin(), cache->names.end(),
                                              [&](const NameEntry& entry) { return foreign.count(entry.component); }),
                               cache->names.end());
        }
        cache->waits = std::move(others.waits);
        cache->notes = std::move(others.notes);
        cache->readMs = now;
        cache->read = true;
    }
    reading.waits.insert(reading.waits.end(), cache->waits.begin(), cache->waits.end());
    reading.notes.insert(reading.notes.end(), cache->notes.begin(), cache->notes.end());
    pthread_mutex_unlock(&cache->lock);
}

// Files of other users named as boards make one note, however many.
void gatherForeign(std::vector<BoardNote>& notes) {
    uint32_t foreign = 0;
    for (const BoardNote& note : notes)
        if (note.what == BoardNote::What::Foreign) foreign += note.count;
    if (foreign == 0) return;
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [](const BoardNote& note) { return note.what == BoardNote::What::Foreign; }),
                notes.end());
    notes.push_back({0, BoardNote::What::Foreign, foreign});
}

}  // namespace

void readWaitBoards(const std::vector<int32_t>& pids, zarvo_board::Reading& reading, bool recent) {
    const pid_t self = getpid();
    Board* own = ownBoard.load(std::memory_order_acquire);
    const bool everyone = pids.empty();
    const bool selfWanted = everyone || std::count(pids.begin(), pids.end(), self) > 0;
    if (own && selfWanted) {
        // Others of the user may write into it through /proc.
        if (!zarvo_board::readBoard(*own, reading.waits))
            reading.notes.push_back({self, BoardNote::What::Damaged, 1});
        if (const uint32_t unlisted = own->unlisted.load(std::memory_order_relaxed))
            reading.notes.push_back({self, BoardNote::What::Unlisted, unlisted});
    }
    if (!everyone && pids.size() == static_cast<size_t>(std::count(pids.begin(), pids.end(), self))) return;
    if (recent && everyone) {
        readOthersForCheck(self, reading);
    } else {
        readOtherBoards(boardNames(), self, pids, reading, nullptr);
    }
    gatherForeign(reading.notes);
}

bool waitBoardNamed(int32_t pid) {
    for (const NameEntry& entry : boardNames())
        if (entry.pid == pid) return true;
    return false;
}

void nameWaitingThreads(std::vector<zarvo_board::WaitRecord>& waits) {
    for (zarvo_board::WaitRecord& wait : waits) wait.thread = threadName(wait.pid, wait.tid);
}

}  // namespace zarvo_internal
