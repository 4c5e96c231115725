// The Win32 calls that ported code bases use beside the library's own: the
// unsuffixed names, the interlocked operations, affinity masks, the system's
// processors and the run-time look-up of operations. The same cases run on
// the Linux layer and on Windows (under Wine), where the results are not the
// obvious ones.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/environment.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

using zarvo_test::onOtherThread;
using zarvo_test::uniqueName;

// Each test calls the API directly and, where a call must be refused, also compares GetLastError
// with the expected code, having set it to 0 first so that a code left from an earlier call cannot
// pass. Most refusals and the interlocked cases sit in local tables that a loop walks under
// SCOPED_TRACE, so a failure names its row. Masks are changed only on threads that end within
// their test. The module tests call useUser32 before they ask for user32.dll. The error constants
// pass through this cast so that they compare with GetLastError as one type.
DWORD code(long error) { return static_cast<DWORD>(error); }

// Goes into the names made by uniqueName. The free name in the refused table is a fixed literal
// instead, so no test may create an object under it.
const char kNamePrefix[] = "zarvo-porting";

static_assert(sizeof(DWORD_PTR) == sizeof(void*), "DWORD_PTR holds a pointer");
static_assert(std::is_same<KAFFINITY, DWORD_PTR>::value, "KAFFINITY is a processor mask");
static_assert(sizeof(USHORT) == 2 && std::is_unsigned<USHORT>::value, "USHORT");
// A literal's decltype is a reference to its array: four letters and the terminator make 5. A wide
// expansion would give wchar_t and stop the build here.
static_assert(std::is_same<decltype(TEXT("name")), const char(&)[5]>::value, "TEXT leaves narrow text narrow");

TEST(PortingNames, UnsuffixedNamesAreTheAForms) {
    // SYNCHRONIZE is what the wait on the opened handle needs, EVENT_MODIFY_STATE what SetEvent
    // needs.
    CONST DWORD access = SYNCHRONIZE | EVENT_MODIFY_STATE;
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutex(nullptr, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphore(nullptr, 1, 1, nullptr);
    for (HANDLE handle : {event, mutex, semaphore}) ASSERT_NE(nullptr, handle);
    // The count starts at 1 of at most 1, so a wait with no time-out takes it at once.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
    // Taken before the release below, since ReleaseMutex succeeds only for the thread that owns
    // the mutex.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));

    const std::string eventName = uniqueName(kNamePrefix, "event");
    const std::string mutexName = uniqueName(kNamePrefix, "mutex");
    // TEXT gets an expression here, not a literal, so it must expand to its bare argument: an L
    // pasted before eventName would name an undeclared identifier.
    HANDLE namedEvent = CreateEvent(nullptr, TRUE, FALSE, TEXT(eventName.c_str()));
    HANDLE namedMutex = CreateMutex(nullptr, FALSE, mutexName.c_str());
    ASSERT_NE(nullptr, namedEvent);
    ASSERT_NE(nullptr, namedMutex);
    // The opened event is the created one: a set through either shows in both.
    HANDLE opened = OpenEvent(access, FALSE, eventName.c_str());
    ASSERT_NE(nullptr, opened);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(namedEvent, 0));
    // The event is manual-reset, so the wait above left it set; this reset through the other
    // handle is what makes the next wait time out.
    EXPECT_TRUE(ResetEvent(namedEvent));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(opened, 0));
    HANDLE openedMutex = OpenMutex(MUTEX_ALL_ACCESS, FALSE, mutexName.c_str());
    EXPECT_NE(nullptr, openedMutex);

    // The row with the mutex's name depends on namedMutex being open still: the name exists but
    // belongs to another kind of object, which gives ERROR_INVALID_HANDLE. With the mutex closed
    // it would be a free name and give ERROR_FILE_NOT_FOUND.
    const struct {
        const char* what;
        const char* name;
        DWORD error;
    } refused[] = {
        {"a free name", "zarvo-porting-free-name", code(ERROR_FILE_NOT_FOUND)},
        {"a mutex's name", mutexName.c_str(), code(ERROR_INVALID_HANDLE)},
        {"no name", nullptr, code(ERROR_INVALID_PARAMETER)},
        {"an empty name", "", code(ERROR_INVALID_HANDLE)},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.what);
        SetLastError(0);
        EXPECT_EQ(nullptr, OpenEvent(access, FALSE, item.name));
        EXPECT_EQ(item.error, GetLastError());
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutex(MUTEX_ALL_ACCESS, FALSE, ""));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    for (HANDLE handle : {event, mutex, semaphore, namedEvent, namedMutex, opened, openedMutex}) CloseHandle(handle);
}

TEST(PortingInterlocked, EachReturnsWhatWindowsReturns) {
    volatile LONG value = 0;
    // Lambdas without captures convert to the plain function pointer, which gives operations with
    // different arguments one signature. Increment and decrement return the new value, the
    // exchange family the old one: exchange-add of -5 to 3 returns 3 and leaves -2. An increment
    // of 0x7FFFFFFF wraps to the lowest LONG.
    const struct {
        const char* what;
        LONG (*operation)(volatile LONG*);
        LONG before;
        LONG returned;
        LONG after;
    } cases[] = {
        {"increment", [](volatile LONG* v) { return InterlockedIncrement(v); }, 41, 42, 42},
        {"increment past the top", [](volatile LONG* v) { return InterlockedIncrement(v); }, 0x7FFFFFFF,
         -0x7FFFFFFF - 1, -0x7FFFFFFF - 1},
        {"decrement to zero", [](volatile LONG* v) { return InterlockedDecrement(v); }, 1, 0, 0},
        {"exchange", [](volatile LONG* v) { return InterlockedExchange(v, 7); }, 3, 3, 7},
        {"exchange-add", [](volatile LONG* v) { return InterlockedExchangeAdd(v, -5); }, 3, 3, -2},
        {"compare-exchange that matches", [](volatile LONG* v) { return InterlockedCompareExchange(v, 9, 3); }, 3, 3,
         9},
        {"compare-exchange that does not", [](volatile LONG* v) { return InterlockedCompareExchange(v, 9, 4); }, 3,
         3, 3},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        value = item.before;
        EXPECT_EQ(item.returned, item.operation(&value));
        EXPECT_EQ(item.after, value);
    }

    // Counted from many threads at once, no step is lost.
    value = 0;
    const int kThreads = 4;
    const int kSteps = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The three calls add 1, add 2 and take 1 away, so a pass nets 2. The lambda refers to
        // locals of the test, which therefore must join every thread before it returns.
        threads.emplace_back([&] {
            for (int i = 0; i < kSteps; ++i) {
                InterlockedIncrement(&value);
                InterlockedExchangeAdd(&value, 2);
                InterlockedDecrement(&value);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads of 100000 passes at 2 each give 800000, well within a LONG. Reading the value is
    // sound only after the joins.
    EXPECT_EQ(2 * kThreads * kSteps, value);
}

// Keeps just the lowest set bit, since ~mask + 1 is the two's complement negation: for binary 1100
// it ends in 0100, and the AND leaves 0100. A mask of 0 gives 0. The tests use it to pick one
// processor that the process may use.
DWORD_PTR lowestBit(DWORD_PTR mask) { return mask & (~mask + 1); }

TEST(PortingAffinity, ProcessAndThreadMasks) {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    EXPECT_NE(0u, processMask);
    // Every processor of the process must be one of the system's.
    EXPECT_EQ(processMask, processMask & systemMask);
    SetLastError(0);
    EXPECT_FALSE(GetProcessAffinityMask(nullptr, &processMask, &systemMask));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    // A null place for a mask is skipped, not written.
    DWORD_PTR again = 0;
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &again, nullptr));
    EXPECT_EQ(processMask, again);
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &again));
    EXPECT_EQ(systemMask, again);

    // On a thread of its own, which ends with its mask.
    onOtherThread([&] {
        const DWORD_PTR first = lowestBit(processMask);
        // The previous mask each time: the process's for a thread never pinned.
        EXPECT_EQ(processMask, SetThreadAffinityMask(GetCurrentThread(), first));
        // Returning first shows that the pin above took effect.
        EXPECT_EQ(first, SetThreadAffinityMask(GetCurrentThread(), processMask));
        // Pinned once more so that the mask differs from the process's during the refused calls,
        // and a change made by one of them would show. With a single processor in the process's
        // mask the two are equal.
        EXPECT_EQ(processMask, SetThreadAffinityMask(GetCurrentThread(), first));

        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        const DWORD_PTR beyond = ~systemMask;
        // The applies flag drops rows that this machine cannot refuse: if the system's and the
        // process's masks are equal, setting the system's mask is a valid call, and if beyond is 0
        // the row would only repeat the first.
        const struct {
            const char* what;
            bool applies;
            HANDLE thread;
            DWORD_PTR mask;
            DWORD error;
        } refused[] = {
            {"no processor", true, GetCurrentThread(), 0, code(ERROR_INVALID_PARAMETER)},
            // Unless every bit of a mask is a processor of the system.
            {"processors beyond the system's", beyond != 0, GetCurrentThread(), beyond,
             code(ERROR_INVALID_PARAMETER)},
            {"the system's processors, more than the process's", systemMask != processMask, GetCurrentThread(),
             systemMask, code(ERROR_INVALID_PARAMETER)},
            {"a null handle", true, nullptr, first, code(ERROR_INVALID_HANDLE)},
            {"an event's handle", true, event, first, code(ERROR_INVALID_HANDLE)},
        };
        for (const auto& item : refused) {
            SCOPED_TRACE(item.what);
            if (!item.applies) continue;
            SetLastError(0);
            EXPECT_EQ(0u, SetThreadAffinityMask(item.thread, item.mask));
            EXPECT_EQ(item.error, GetLastError());
        }
        // A refused call changes nothing.
        EXPECT_EQ(first, SetThreadAffinityMask(GetCurrentThread(), processMask));
        CloseHandle(event);
        return 0;
    });
}

// The thread body for _beginthreadex. Its threads are created suspended, so it cannot end before
// their masks were set and read.
unsigned ZARVO_STDCALL endAtOnce(void*) { return 0; }

TEST(PortingAffinity, ThreadHandleOfAnotherThread) {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    unsigned id = 0;
    // _beginthreadex returns an integer that is 0 on failure, so the null check after the cast
    // catches a failed start.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, endAtOnce, nullptr, CREATE_SUSPENDED, &id));
    ASSERT_NE(nullptr, thread);
    const DWORD_PTR first = lowestBit(processMask);
    EXPECT_EQ(processMask, SetThreadAffinityMask(thread, first));
    EXPECT_EQ(first, SetThreadAffinityMask(thread, processMask));
    // Without the resume the thread would never run and the wait below would last its full 60
    // seconds.
    ResumeThread(thread);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    // Windows refuses a thread that has ended.
    SetLastError(0);
    // The handle is still open here, so the refusal comes from the thread's end and not from a bad
    // handle.
    EXPECT_EQ(0u, SetThreadAffinityMask(thread, first));
    EXPECT_EQ(code(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(thread);

    // A thread that a pinned thread creates starts on the process's mask, not
    // on its creator's.
    onOtherThread([&] {
        SetThreadAffinityMask(GetCurrentThread(), first);
        HANDLE child =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, endAtOnce, nullptr, CREATE_SUSPENDED, &id));
        EXPECT_NE(nullptr, child);
        // The call returns the mask that the child had until now, which is how its starting mask
        // is read. An inherited mask would return first instead.
        EXPECT_EQ(processMask, SetThreadAffinityMask(child, first));
        ResumeThread(child);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
        CloseHandle(child);
        return 0;
    });
}

TEST(PortingSystemInfo, ProcessorsAndPages) {
    SYSTEM_INFO info;
    // Filled with a pattern so that a field which GetSystemInfo left unwritten is unlikely to pass
    // for a plausible value, as a zero might.
    std::memset(&info, 0xA5, sizeof info);
    GetSystemInfo(&info);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    // The mask has one bit per processor, 64 in a 64-bit build, so the count is compared only
    // while it is below that width.
    if (info.dwNumberOfProcessors < sizeof(DWORD_PTR) * 8) {
        EXPECT_EQ(info.dwNumberOfProcessors, std::bitset<64>(info.dwActiveProcessorMask).count());
    }
    EXPECT_EQ(4096u, info.dwPageSize);
    EXPECT_EQ(65536u, info.dwAllocationGranularity);
    // The pointer size of the build selects the expected architecture: 8 bytes for AMD64,
    // otherwise INTEL.
    EXPECT_EQ(sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL,
              info.wProcessorArchitecture);
    EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    EXPECT_EQ(info.dwActiveProcessorMask, info.dwActiveProcessorMask & systemMask);
}

// On Windows a module is found only once it is loaded: this program calls
// user32 itself, so that it is.
void useUser32() {
    MSG message;
    // PM_NOREMOVE leaves a waiting message in the queue. The result is ignored, as the call
    // matters only for its reference to user32.
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
}

TEST(PortingModules, ModuleHandles) {
    useUser32();
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(nullptr, kernel32);
    // Letter case does not matter, and a name without an extension gets .dll, so each spelling
    // must give the very same handle.
    for (const char* spelling : {"KERNEL32.DLL", "Kernel32", "kernel32"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(kernel32, GetModuleHandle(spelling));
    }
    // A null name stands for the program's own module, which must not be confused with kernel32.
    EXPECT_NE(nullptr, GetModuleHandleA(nullptr));
    EXPECT_NE(kernel32, GetModuleHandleA(nullptr));
    HMODULE user32 = GetModuleHandleA("user32.dll");
    EXPECT_NE(nullptr, user32);
    EXPECT_NE(kernel32, user32);
    // A trailing dot means a name without an extension, which no module has.
    for (const char* missing : {"zarvo-no-such-module.dll", "", "kernel32.", "kernel32.dll2"}) {
        SCOPED_TRACE(missing);
        SetLastError(0);
        EXPECT_EQ(nullptr, GetModuleHandleA(missing));
        EXPECT_EQ(code(ERROR_MOD_NOT_FOUND), GetLastError());
    }
}

TEST(PortingModules, ProceduresByName) {
    useUser32();
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    HMODULE user32 = GetModuleHandleA("user32.dll");
    ASSERT_NE(nullptr, kernel32);
    ASSERT_NE(nullptr, user32);

    // What is found is the operation itself.
    typedef BOOL(WINAPI * SetEventProc)(HANDLE);
    typedef DWORD_PTR(WINAPI * SetAffinityProc)(HANDLE, DWORD_PTR);
    FARPROC found = GetProcAddress(kernel32, "SetEvent");
    ASSERT_NE(nullptr, found);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The cast goes through void (*)() because GCC's check of function casts accepts that type as
    // matching any other. The wait on the next line proves that the call really set the event.
    EXPECT_TRUE(reinterpret_cast<SetEventProc>(reinterpret_cast<void (*)()>(found))(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    CloseHandle(event);
    // Only looked up, not called, so this thread's mask stays as it is.
    EXPECT_NE(nullptr, reinterpret_cast<SetAffinityProc>(reinterpret_cast<void (*)()>(
                           GetProcAddress(kernel32, "SetThreadAffinityMask"))));
    EXPECT_NE(nullptr, GetProcAddress(user32, "PeekMessageA"));

    // Every row, even the null name and the null module, must give ERROR_PROC_NOT_FOUND. The table
    // reads the program's handle when it is built, and GetProcAddress must not fall back to
    // another module that does have SetEvent.
    const struct {
        const char* what;
        HMODULE module;
        const char* name;
    } missing[] = {
        {"a name no module has", kernel32, "ZarvoNoSuchOperation"},
        {"a name in another case", kernel32, "setevent"},
        {"a name of another module", user32, "SetEvent"},
        {"a name of the program", GetModuleHandleA(nullptr), "SetEvent"},
        {"a null module, which is the program", nullptr, "SetEvent"},
        // A value below 64 Ki is an ordinal, never read as a name.
        {"an ordinal that no module has", kernel32, reinterpret_cast<const char*>(uintptr_t(60000))},
        {"no name", kernel32, nullptr},
    };
    for (const auto& item : missing) {
        SCOPED_TRACE(item.what);
        SetLastError(0);
        EXPECT_EQ(nullptr, GetProcAddress(item.module, item.name));
        EXPECT_EQ(code(ERROR_PROC_NOT_FOUND), GetLastError());
    }
    // A module handle that names no module.
    SetLastError(0);
    // Unlike a null module, which means the program, this value fails at the module itself, before
    // the name matters, hence the different error code.
    EXPECT_EQ(nullptr, GetProcAddress(reinterpret_cast<HMODULE>(uintptr_t(0x12340000)), "SetEvent"));
    EXPECT_EQ(code(ERROR_MOD_NOT_FOUND), GetLastError());
}

}  // namespace
