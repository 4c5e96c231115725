// The wait board on Windows: this process's own, in its memory. Other
// processes' boards are not read here.
#include <zarvo/platform/internal/wait_board_platform.h>

#include <new>

namespace zarvo_internal {

zarvo_board::Board* ownWaitBoard(uint32_t& generation) {
    // Made once and never freed: a thread may sleep during process exit.
    static zarvo_board::Board* board = [] {
        zarvo_board::Board* made = new (std::nothrow) zarvo_board::Board();
        if (made) {
            made->layout = zarvo_board::kBoardLayout;
            made->size = sizeof(zarvo_board::Board);
            made->pid = static_cast<int32_t>(GetCurrentProcessId());
            made->magic.store(zarvo_board::kBoardMagic, std::memory_order_release);
        }
        return made;
    }();
    generation = 1;
    return board;
}

int32_t boardProcessId() { return static_cast<int32_t>(GetCurrentProcessId()); }

int32_t boardThreadId() { return static_cast<int32_t>(GetCurrentThreadId()); }

uint64_t boardNowMs() { return GetTickCount64(); }

void describeWaitedObject(HANDLE handle, zarvo_board::WaitedObject& object) {
    object.key.value = reinterpret_cast<uintptr_t>(handle);
}

uint32_t describeOwnedObjects(zarvo_board::OwnedObject*, uint32_t) { return 0; }

void readWaitBoards(const std::vector<int32_t>& pids, std::vector<zarvo_board::WaitRecord>& out) {
    uint32_t generation = 0;
    zarvo_board::Board* board = ownWaitBoard(generation);
    if (!board) return;
    bool wanted = pids.empty();
    for (int32_t pid : pids) wanted = wanted || pid == board->pid;
    if (wanted) zarvo_board::readBoard(*board, out);
}

}  // namespace zarvo_internal
