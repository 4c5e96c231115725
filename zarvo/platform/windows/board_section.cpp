// The board section of a process on Windows (board_section.h): its making,
// and the reading of any process's board.
#include <zarvo/platform/windows/board_section.h>

#include <zarvo/platform/windows/nt_objects.h>
#include <zarvo/platform/windows/system_function.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace zarvo_windows {

// Publishes this process's wait board, with a table of the mutexes its threads hold, in a named
// section of shared memory, and reads the boards of other processes in the session.
// ownBoardSection makes the section on first use and falls back to private memory when that fails.
// A reader gets candidate ids from boardProcessIds and passes each to readProcessBoard, which
// checks the size, the header and the owner's start time before it copies records. Names only
// suggest a board; those checks decide.
const wchar_t kBoardSectionPrefix[] = L"zarvo-waits-";

namespace {

// Zero means no override. fillHeader alone reads the start time, so a value stored after the board
// is made does not change it.
std::atomic<uint64_t> startTimeForTests{0};

// Joins the halves into one count that can be compared: high 1 and low 5 give 4294967301.
uint64_t fileTimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Gives 0 on failure. No real creation time equals that, so processRuns fails in a reading process
// and the board counts as Gone there.
uint64_t ownStartTime() {
    const uint64_t forTests = startTimeForTests.load(std::memory_order_relaxed);
    if (forTests) return forTests;
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return 0;
    return fileTimeValue(creation);
}

std::wstring sectionName(uint32_t pid) { return L"Local\\" + std::wstring(kBoardSectionPrefix) + std::to_wstring(pid); }

// A security descriptor whose list grants the calling user alone, and no
// entry inherited from elsewhere: nobody else may open the section.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD needed = 0;
        // This call is meant to fail: without a buffer it only reports the size needed.
        GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        if (needed > 0 && needed < 4096) {
            user.reset(new (std::nothrow) unsigned char[needed]);
            if (user && !GetTokenInformation(token, TokenUser, user.get(), needed, &needed)) user.reset();
        }
        CloseHandle(token);
        if (!user) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
        if (!IsValidSid(sid)) return;
        // ACCESS_ALLOWED_ACE already includes the first four bytes of the SID, so the list has
        // four to spare: a 28-byte SID gives 8 + 12 + 28 = 48 bytes, where 44 would do.
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl.reset(new (std::nothrow) unsigned char[aclSize]);
        if (!acl) return;
        PACL list = reinterpret_cast<PACL>(acl.get());
        // The first step that fails leaves `made` false, and get() then gives null.
        // SE_DACL_PROTECTED is what keeps inherited entries out.
        made = InitializeAcl(list, aclSize, ACL_REVISION) && AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid) &&
               InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
               SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes.nLength = sizeof attributes;
        // The attributes point to the descriptor, and that to the buffer of `acl`, so this object
        // must stay in place until the section has been created.
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
    // Null when it could not be made: the section is then not made either.
    SECURITY_ATTRIBUTES* get() { return made ? &attributes : nullptr; }

private:
    std::unique_ptr<unsigned char[]> user;
    std::unique_ptr<unsigned char[]> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool made = false;
};

// Has no guard of its own: it speaks once because its caller runs inside the one-time
// initialisation in ownBoardSection.
void sayOnce(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    OutputDebugStringA(text.c_str());
}

void fillHeader(BoardSection& section) {
    section.board.layout = zarvo_board::kBoardLayout;
    section.board.size = sizeof(zarvo_board::Board);
    section.board.pid = static_cast<int32_t>(GetCurrentProcessId());
    section.board.startTime = ownStartTime();
    section.held.layout = kHeldLayout;
    section.held.recordCount = kHeldRecords;
    // Each magic is stored after the fields it vouches for. With release here and acquire in
    // wholeSection, a reader that sees kHeldMagic also sees the layout and the record count.
    section.held.magic.store(kHeldMagic, std::memory_order_release);
    section.board.magic.store(zarvo_board::kBoardMagic, std::memory_order_release);
}

// The section, or null with the reason in `why`. Its handle stays open for
// the life of the process.
BoardSection* makeSection(std::string& why) {
    OwnerOnly security;
    if (!security.get()) {
        why = "its access rights could not be set";
        return nullptr;
    }
    const std::wstring name = sectionName(GetCurrentProcessId());
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE, 0,
                                        static_cast<DWORD>(sizeof(BoardSection)), name.c_str());
    // Read at once, before another call can change it: creation succeeds on an existing name too,
    // and only this code tells the two apart.
    const DWORD error = GetLastError();
    if (section && error == ERROR_ALREADY_EXISTS) {
        CloseHandle(section);
        why = "the name is taken";
        return nullptr;
    }
    if (!section) {
        // A section of that name that does not admit this user is reported as access denied, not
        // as already existing.
        why = error == ERROR_ACCESS_DENIED ? "the name is taken" : "the section could not be made";
        return nullptr;
    }
    void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(BoardSection));
    if (!view) {
        CloseHandle(section);
        why = "the section could not be mapped";
        return nullptr;
    }
    // The handle is kept: the section lives as long as the process.
    BoardSection* made = static_cast<BoardSection*>(view);
    fillHeader(*made);
    return made;
}

BoardSection* makeBoardSection() {
    // Leaves the thread's last error as it found it: the board is made on
    // the way into a call whose error the caller reads.
    const DWORD error = GetLastError();
    std::string why;
    BoardSection* made = makeSection(why);
    if (!made) {
        // Value-initialised, so its records start out zero like the pages of a new section. If
        // this allocation fails as well, the result is null and callers of ownBoardSection get
        // null.
        BoardSection* own = new (std::nothrow) BoardSection();
        if (own) fillHeader(*own);
        made = own;
        sayOnce("zarvo: this process's wait board is private (" + why + ": Local\\" +
                utf8Text(kBoardSectionPrefix) + std::to_string(GetCurrentProcessId()) +
                "); other processes do not see its waits or the mutexes it holds\n");
    }
    SetLastError(error);
    return made;
}

bool copyHeld(const HeldRecord& record, HeldPayload& payload) {
    if (!zarvo_board::copySequenced(record.sequence, record.words, payload)) return false;
    // The count comes from memory that another process writes, so it is bounded before anyone uses
    // it.
    payload.shown = std::min(payload.shown, zarvo_board::kOwnedShown);
    return true;
}

// False when the board holds what no writer writes: then nothing of it is
// read.
bool readSection(const BoardSection& section, BoardReading& out) {
    if (!zarvo_board::readBoard(section.board, out.waits)) return false;
    for (const HeldRecord& record : section.held.records) {
        const int32_t tid = record.tid.load(std::memory_order_acquire);
        // A slot without a positive thread id holds no thread; a new section is all such slots.
        if (tid <= 0) continue;
        HeldThread thread;
        thread.pid = section.board.pid;
        thread.tid = tid;
        // A record that could not be copied whole is left out, and the rest of the reading still
        // counts.
        if (copyHeld(record, thread.payload) && thread.payload.shown > 0) out.held.push_back(thread);
    }
    return true;
}

bool wholeSection(const BoardSection& section, uint32_t pid) {
    const HeldTable& held = section.held;
    return zarvo_board::boardHeaderWhole(section.board, static_cast<int32_t>(pid)) &&
           held.magic.load(std::memory_order_acquire) == kHeldMagic && held.layout == kHeldLayout &&
           held.recordCount == kHeldRecords;
}

// Lets readProcessBoard see whether a board exists without calling ownBoardSection, which would
// make one.
std::atomic<BoardSection*> madeSection{nullptr};

}  // namespace

BoardSection* ownBoardSection() {
    // The language runs this initialiser once even when threads race, and the others wait for it.
    // The outcome, private or null included, stands for the life of the process.
    static BoardSection* const section = [] {
        BoardSection* made = makeBoardSection();
        madeSection.store(made, std::memory_order_release);
        return made;
    }();
    return section;
}

// The start time tells the board's owner from a later process that was given the same id.
bool processRuns(uint32_t pid, uint64_t startTime) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    FILETIME creation{}, exit{}, kernel{}, user{};
    // A process object can outlive its process while handles to it are open, so opening it proves
    // little. A zero wait that times out means it has not exited.
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                      GetProcessTimes(process, &creation, &exit, &kernel, &user) &&
                      fileTimeValue(creation) == startTime;
    CloseHandle(process);
    return runs;
}

BoardLook readProcessBoard(uint32_t pid, BoardReading& out) {
    if (pid == GetCurrentProcessId()) {
        // Only a board made already: a reading makes none.
        const BoardSection* own = madeSection.load(std::memory_order_acquire);
        if (!own) return BoardLook::Gone;
        return readSection(*own, out) ? BoardLook::Read : BoardLook::Damaged;
    }
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, sectionName(pid).c_str());
    // Only a missing name means that there is no board; a refusal, for instance, counts as
    // Damaged.
    if (!section) return GetLastError() == ERROR_FILE_NOT_FOUND ? BoardLook::Gone : BoardLook::Damaged;
    const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    // The mapped view keeps the section alive without the handle.
    CloseHandle(section);
    if (!view) return BoardLook::Damaged;
    // A section's size is fixed when it is made: a view too small for the
    // layout is refused before anything in it is read.
    MEMORY_BASIC_INFORMATION region{};
    BoardLook look = BoardLook::Damaged;
    if (VirtualQuery(view, &region, sizeof region) == sizeof region && region.RegionSize >= sizeof(BoardSection)) {
        const BoardSection& found = *static_cast<const BoardSection*>(view);
        if (!wholeSection(found, pid)) {
            look = BoardLook::Damaged;
        } else if (!processRuns(pid, found.board.startTime)) {
            look = BoardLook::Gone;
        } else {
            look = readSection(found, out) ? BoardLook::Read : BoardLook::Damaged;
        }
    }
    UnmapViewOfFile(view);
    return look;
}

// Appends to `pids`, then sorts and deduplicates the whole vector; on failure it is left
// untouched.
bool boardProcessIds(std::vector<uint32_t>& pids) {
    std::vector<DirectoryEntry> entries;
    if (!listObjectDirectory(sessionObjectDirectory(), entries)) return false;
    const size_t prefix = std::wcslen(kBoardSectionPrefix);
    for (const DirectoryEntry& entry : entries) {
        if (entry.type != L"Section" || entry.name.compare(0, prefix, kBoardSectionPrefix) != 0) continue;
        const std::wstring digits = entry.name.substr(prefix);
        // Accepts only the form that sectionName writes, which has no leading zero. Ten digits
        // hold 2147483647 and cannot overflow the 64-bit sum.
        if (digits.empty() || digits.size() > 10 || digits[0] == L'0') continue;
        uint64_t pid = 0;
        bool number = true;
        for (wchar_t c : digits) {
            number = number && c >= L'0' && c <= L'9';
            pid = pid * 10 + static_cast<uint64_t>(c - L'0');
        }
        // The upper bound is the largest id that the board's signed 32-bit pid field can hold.
        if (number && pid > 0 && pid <= 0x7fffffff) pids.push_back(static_cast<uint32_t>(pid));
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return true;
}

// Empty when the system lacks the function, the thread cannot be opened or it has no description.
std::string threadDescription(uint32_t pid, uint32_t tid) {
    typedef HRESULT(WINAPI * GetDescription)(HANDLE, wchar_t**);
    static const GetDescription getDescription =
        systemFunction<GetDescription>("kernel32.dll", "GetThreadDescription");
    if (!getDescription) return std::string();
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
    if (!thread) return std::string();
    std::string text;
    wchar_t* description = nullptr;
    // Thread ids are reused, so the thread must still belong to `pid`, or another process's text
    // would be shown.
    if (GetProcessIdOfThread(thread) == pid && SUCCEEDED(getDescription(thread, &description)) && description) {
        // Bounded: a description is the thread's own text, not ours.
        text = utf8Text(std::wstring(description, wcsnlen(description, 256)));
    }
    // The system allocates the description, and the caller must release it with LocalFree.
    if (description) LocalFree(description);
    CloseHandle(thread);
    return text;
}

namespace {
// Starts off, and nothing here turns it off again. threadDescription does not consult it; that is
// left to the caller.
std::atomic<bool> otherProcessesThreadsNamed{false};
}  // namespace

bool namesOtherProcessesThreads() { return otherProcessesThreadsNamed.load(std::memory_order_relaxed); }

void nameOtherProcessesThreads() { otherProcessesThreadsNamed.store(true, std::memory_order_relaxed); }

void setBoardStartTimeForTests(uint64_t startTime) { startTimeForTests.store(startTime, std::memory_order_relaxed); }

}  // namespace zarvo_windows
