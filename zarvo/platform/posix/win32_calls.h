// The Win32 names of the Linux back end: the types, constants and operations
// that the library (and a client written for the Windows build) uses, with
// the semantics of their Windows namesakes. Implemented in this folder; every
// failure sets the Win32 error code that Windows sets.
//
// It reads as C (C99 and later) as well as C++, since the thread modules of
// Win32 code bases are often C. In C++ the types are those of the class
// interface (zarvo::Dword is DWORD); in C the same layouts are declared
// here, and the operations, extern "C" either way, are the same functions.
//
// <zarvo/zarvo.h> brings this header unless ZARVO_NO_WIN32_NAMES is defined,
// and so do <windows.h>, <Windows.h> and <process.h> of the opt-in
// compatibility folder. Every constant is guarded and has Windows' value (the
// Windows build checks each against <windows.h>), so a client's own
// definition of it, made first, stands; the common ones (INFINITE, TRUE,
// FALSE, the wait results, the error codes) are spelled as Windows' headers
// spell them, so that a client's definition made later repeats ours instead
// of changing it. Those that Windows derives from names of its own (the
// thread priorities, the locale numbers) are spelled as numbers.
#pragma once
// As the platform's own headers are: the constants below are spelled as
// Windows spells them, C casts included, which a client's warnings about its
// own code must not meet.
#pragma GCC system_header

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <zarvo/platform/posix/win32_api.h>
#else
#include <zarvo/platform/export.h>
#endif

#ifndef NULL
#define NULL 0
#endif

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef APIENTRY
#define APIENTRY WINAPI
#endif
#ifndef __stdcall
#define __stdcall
#endif
#ifndef CONST
#define CONST const
#endif
// Without UNICODE, as the unsuffixed names below map to the A forms.
#ifndef TEXT
#define TEXT(quote) quote
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef unsigned short USHORT;
#ifdef __cplusplus
typedef zarvo::Dword DWORD;
typedef zarvo::Long LONG;
typedef zarvo::LongLong LONGLONG;
typedef zarvo::Handle HANDLE;
#else
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef void* HANDLE;
#endif
typedef uint64_t ULONGLONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef DWORD LCID;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR KAFFINITY;
typedef LONG* LPLONG;
typedef DWORD* LPDWORD;
typedef DWORD_PTR* PDWORD_PTR;

typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// As Windows declares it: a procedure of any signature, which the caller
// casts to the one it looked up.
typedef INT_PTR(WINAPI* FARPROC)();

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#ifdef __cplusplus
typedef zarvo::FileTime FILETIME, *LPFILETIME;

typedef zarvo::SystemTime SYSTEMTIME, *LPSYSTEMTIME;
#else
// The layouts of zarvo::FileTime and zarvo::SystemTime.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;
#endif

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

// Laid out as on Windows; the layer keeps its own state in these fields.
typedef struct _RTL_CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// Laid out as on Windows, its unnamed union and struct included.
typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif
#ifndef STATUS_WAIT_0
#define STATUS_WAIT_0 ((DWORD )0x00000000L)
#endif
#ifndef STATUS_ABANDONED_WAIT_0
#define STATUS_ABANDONED_WAIT_0 ((DWORD )0x00000080L)
#endif
#ifndef STATUS_PENDING
#define STATUS_PENDING ((DWORD )0x00000103L)
#endif
#ifndef WAIT_OBJECT_0
#define WAIT_OBJECT_0 ((STATUS_WAIT_0 ) + 0 )
#endif
#ifndef WAIT_ABANDONED
#define WAIT_ABANDONED ((STATUS_ABANDONED_WAIT_0 ) + 0 )
#endif
#ifndef WAIT_ABANDONED_0
#define WAIT_ABANDONED_0 ((STATUS_ABANDONED_WAIT_0 ) + 0 )
#endif
#ifndef WAIT_TIMEOUT
#define WAIT_TIMEOUT 258L
#endif
#ifndef WAIT_FAILED
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#endif
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif
#ifndef STILL_ACTIVE
#define STILL_ACTIVE STATUS_PENDING
#endif
#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004
#endif
// Access rights of OpenMutexA (every handle of the layer has them all).
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef MUTEX_MODIFY_STATE
#define MUTEX_MODIFY_STATE 0x0001
#endif
#ifndef MUTEX_ALL_ACCESS
#define MUTEX_ALL_ACCESS 0x001F0001
#endif
#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif
#ifndef EVENT_ALL_ACCESS
#define EVENT_ALL_ACCESS 0x001F0003
#endif

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0L
#endif
#ifndef ERROR_INVALID_FUNCTION
#define ERROR_INVALID_FUNCTION 1L
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_OUTOFMEMORY
#define ERROR_OUTOFMEMORY 14L
#endif
#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif
#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif
#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127L
#endif
#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161L
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298L
#endif
#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

#ifndef WM_NULL
#define WM_NULL 0x0000
#endif
#ifndef WM_QUIT
#define WM_QUIT 0x0012
#endif
#ifndef WM_TIMER
#define WM_TIMER 0x0113
#endif
#ifndef WM_USER
#define WM_USER 0x0400
#endif
#ifndef WM_APP
#define WM_APP 0x8000
#endif

#ifndef PM_NOREMOVE
#define PM_NOREMOVE 0x0000
#endif
#ifndef PM_REMOVE
#define PM_REMOVE 0x0001
#endif
#ifndef PM_NOYIELD
#define PM_NOYIELD 0x0002
#endif

#ifndef QS_KEY
#define QS_KEY 0x0001
#endif
#ifndef QS_MOUSEMOVE
#define QS_MOUSEMOVE 0x0002
#endif
#ifndef QS_MOUSEBUTTON
#define QS_MOUSEBUTTON 0x0004
#endif
#ifndef QS_POSTMESSAGE
#define QS_POSTMESSAGE 0x0008
#endif
#ifndef QS_TIMER
#define QS_TIMER 0x0010
#endif
#ifndef QS_PAINT
#define QS_PAINT 0x0020
#endif
#ifndef QS_SENDMESSAGE
#define QS_SENDMESSAGE 0x0040
#endif
#ifndef QS_HOTKEY
#define QS_HOTKEY 0x0080
#endif
#ifndef QS_RAWINPUT
#define QS_RAWINPUT 0x0400
#endif
#ifndef QS_MOUSE
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#endif
#ifndef QS_TOUCH
#define QS_TOUCH 0x0800
#endif
#ifndef QS_POINTER
#define QS_POINTER 0x1000
#endif
#ifndef QS_INPUT
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_TOUCH | QS_POINTER)
#endif
#ifndef QS_ALLEVENTS
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#endif
#ifndef QS_ALLINPUT
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)
#endif
#ifndef QS_ALLPOSTMESSAGE
#define QS_ALLPOSTMESSAGE 0x0100
#endif

#ifndef USER_TIMER_MINIMUM
#define USER_TIMER_MINIMUM 0x0000000A
#endif
#ifndef USER_TIMER_MAXIMUM
#define USER_TIMER_MAXIMUM 0x7FFFFFFF
#endif

#ifndef THREAD_PRIORITY_IDLE
#define THREAD_PRIORITY_IDLE (-15)
#endif
#ifndef THREAD_PRIORITY_LOWEST
#define THREAD_PRIORITY_LOWEST (-2)
#endif
#ifndef THREAD_PRIORITY_BELOW_NORMAL
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#endif
#ifndef THREAD_PRIORITY_NORMAL
#define THREAD_PRIORITY_NORMAL 0
#endif
#ifndef THREAD_PRIORITY_ABOVE_NORMAL
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#endif
#ifndef THREAD_PRIORITY_HIGHEST
#define THREAD_PRIORITY_HIGHEST 2
#endif
#ifndef THREAD_PRIORITY_TIME_CRITICAL
#define THREAD_PRIORITY_TIME_CRITICAL 15
#endif

// What GetSystemInfo reports of the processor.
#ifndef PROCESSOR_ARCHITECTURE_INTEL
#define PROCESSOR_ARCHITECTURE_INTEL 0
#endif
#ifndef PROCESSOR_ARCHITECTURE_ARM
#define PROCESSOR_ARCHITECTURE_ARM 5
#endif
#ifndef PROCESSOR_ARCHITECTURE_AMD64
#define PROCESSOR_ARCHITECTURE_AMD64 9
#endif
#ifndef PROCESSOR_ARCHITECTURE_ARM64
#define PROCESSOR_ARCHITECTURE_ARM64 12
#endif
#ifndef PROCESSOR_ARCHITECTURE_UNKNOWN
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF
#endif
#ifndef PROCESSOR_INTEL_PENTIUM
#define PROCESSOR_INTEL_PENTIUM 586
#endif
#ifndef PROCESSOR_AMD_X8664
#define PROCESSOR_AMD_X8664 8664
#endif

#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800
#endif
#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT 0x0400
#endif
#ifndef LOCALE_INVARIANT
#define LOCALE_INVARIANT 0x007f
#endif
#ifndef LOCALE_NOUSEROVERRIDE
#define LOCALE_NOUSEROVERRIDE 0x80000000
#endif
#ifndef DATE_SHORTDATE
#define DATE_SHORTDATE 0x00000001
#endif
#ifndef DATE_LONGDATE
#define DATE_LONGDATE 0x00000002
#endif
#ifndef TIME_NOMINUTESORSECONDS
#define TIME_NOMINUTESORSECONDS 0x00000001
#endif
#ifndef TIME_NOSECONDS
#define TIME_NOSECONDS 0x00000002
#endif
#ifndef TIME_NOTIMEMARKER
#define TIME_NOTIMEMARKER 0x00000004
#endif
#ifndef TIME_FORCE24HOURFORMAT
#define TIME_FORCE24HOURFORMAT 0x00000008
#endif

// The library exports these operations under names of its own, zarvo_ and
// the Win32 name (zarvo_Sleep), so that they never meet the same names of
// another Win32 compatibility layer or shim in the process. The assembler
// names below bind a call written with the Win32 name to the library's, so
// that client code keeps the Win32 names.
#define ZARVO_WIN32_TEXT(text) #text
#define ZARVO_WIN32_EXPAND_TEXT(text) ZARVO_WIN32_TEXT(text)
#define ZARVO_WIN32_NAME(name) __asm__(ZARVO_WIN32_EXPAND_TEXT(__USER_LABEL_PREFIX__) "zarvo_" #name)

#ifdef __cplusplus
extern "C" {
#endif

// Errors.
ZARVO_API DWORD GetLastError(void) ZARVO_WIN32_NAME(GetLastError);
ZARVO_API void SetLastError(DWORD error) ZARVO_WIN32_NAME(SetLastError);

// Handles and kernel objects.
ZARVO_API BOOL CloseHandle(HANDLE object) ZARVO_WIN32_NAME(CloseHandle);
ZARVO_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name)
    ZARVO_WIN32_NAME(CreateMutexA);
// The mutex of an existing name, which it does not make: ERROR_FILE_NOT_FOUND
// for a free name, ERROR_INVALID_HANDLE for a name of another kind.
ZARVO_API HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) ZARVO_WIN32_NAME(OpenMutexA);
ZARVO_API BOOL ReleaseMutex(HANDLE mutex) ZARVO_WIN32_NAME(ReleaseMutex);
ZARVO_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                              LPCSTR name) ZARVO_WIN32_NAME(CreateEventA);
ZARVO_API BOOL SetEvent(HANDLE event) ZARVO_WIN32_NAME(SetEvent);
ZARVO_API BOOL ResetEvent(HANDLE event) ZARVO_WIN32_NAME(ResetEvent);
ZARVO_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                                  LPCSTR name) ZARVO_WIN32_NAME(CreateSemaphoreA);
ZARVO_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount)
    ZARVO_WIN32_NAME(ReleaseSemaphore);
ZARVO_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) ZARVO_WIN32_NAME(WaitForSingleObject);
ZARVO_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds)
    ZARVO_WIN32_NAME(WaitForMultipleObjects);
// The event of an existing name, which it does not make: ERROR_FILE_NOT_FOUND
// for a free name, ERROR_INVALID_HANDLE for a name of another kind. An event's
// state is this process's own, so a name that only another process holds
// opens as a new auto-reset event that is not signalled.
ZARVO_API HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) ZARVO_WIN32_NAME(OpenEventA);

// The lock of the deadlock log; a process-private recursive lock.
ZARVO_API void InitializeCriticalSection(LPCRITICAL_SECTION section) ZARVO_WIN32_NAME(InitializeCriticalSection);
ZARVO_API void EnterCriticalSection(LPCRITICAL_SECTION section) ZARVO_WIN32_NAME(EnterCriticalSection);
ZARVO_API void LeaveCriticalSection(LPCRITICAL_SECTION section) ZARVO_WIN32_NAME(LeaveCriticalSection);
ZARVO_API void DeleteCriticalSection(LPCRITICAL_SECTION section) ZARVO_WIN32_NAME(DeleteCriticalSection);

// Threads.
ZARVO_API uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                                   unsigned flags, unsigned* threadId) ZARVO_WIN32_NAME(_beginthreadex);
ZARVO_API DWORD ResumeThread(HANDLE thread) ZARVO_WIN32_NAME(ResumeThread);
ZARVO_API DWORD SuspendThread(HANDLE thread) ZARVO_WIN32_NAME(SuspendThread);
ZARVO_API BOOL TerminateThread(HANDLE thread, DWORD exitCode) ZARVO_WIN32_NAME(TerminateThread);
ZARVO_API BOOL SetThreadPriority(HANDLE thread, int priority) ZARVO_WIN32_NAME(SetThreadPriority);
ZARVO_API int GetThreadPriority(HANDLE thread) ZARVO_WIN32_NAME(GetThreadPriority);
ZARVO_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) ZARVO_WIN32_NAME(GetExitCodeThread);
ZARVO_API HANDLE GetCurrentThread(void) ZARVO_WIN32_NAME(GetCurrentThread);
ZARVO_API DWORD GetCurrentThreadId(void) ZARVO_WIN32_NAME(GetCurrentThreadId);
ZARVO_API DWORD GetCurrentProcessId(void) ZARVO_WIN32_NAME(GetCurrentProcessId);
// The pseudo-handle of the calling process, as on Windows; closing it does
// nothing.
ZARVO_API HANDLE GetCurrentProcess(void) ZARVO_WIN32_NAME(GetCurrentProcess);
ZARVO_API void Sleep(DWORD milliseconds) ZARVO_WIN32_NAME(Sleep);
ZARVO_API DWORD GetTickCount(void) ZARVO_WIN32_NAME(GetTickCount);

// Processors. Masks have a bit per processor number that fits in a
// DWORD_PTR. The process's mask is the set of processors that it was allowed
// when the library was loaded (Linux keeps a mask per thread only); the
// system's, the processors that are configured.
// GetProcessAffinityMask takes GetCurrentProcess() alone (ERROR_INVALID_HANDLE
// otherwise) and skips a null place for a mask. SetThreadAffinityMask
// returns the thread's mask before the call, or 0: ERROR_INVALID_PARAMETER
// for a mask of no processor or of one outside the process's,
// ERROR_INVALID_HANDLE for a handle that is no thread, ERROR_ACCESS_DENIED
// for a thread that has ended, as Windows gives. A thread that it pinned
// starts the threads it creates with _beginthreadex on the process's mask,
// as Windows starts every thread.
ZARVO_API BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask)
    ZARVO_WIN32_NAME(GetProcessAffinityMask);
ZARVO_API DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) ZARVO_WIN32_NAME(SetThreadAffinityMask);
// The processors that are online (dwNumberOfProcessors, dwActiveProcessorMask),
// the page size and Windows' allocation granularity (64 KiB).
ZARVO_API void GetSystemInfo(LPSYSTEM_INFO info) ZARVO_WIN32_NAME(GetSystemInfo);

// Run-time look-up of optional operations. The layer's modules are
// "kernel32" and "user32" (any case, with or without ".dll"); a null name is
// the program, which exports nothing. GetProcAddress gives the layer's
// operation of that module by its Win32 name, and NULL with
// ERROR_PROC_NOT_FOUND for a name that the layer lacks or an ordinal.
ZARVO_API HMODULE GetModuleHandleA(LPCSTR moduleName) ZARVO_WIN32_NAME(GetModuleHandleA);
ZARVO_API FARPROC GetProcAddress(HMODULE module, LPCSTR procedureName) ZARVO_WIN32_NAME(GetProcAddress);

// Thread message queues.
ZARVO_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
    ZARVO_WIN32_NAME(PostThreadMessageA);
ZARVO_API void PostQuitMessage(int exitCode) ZARVO_WIN32_NAME(PostQuitMessage);
ZARVO_API BOOL PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags)
    ZARVO_WIN32_NAME(PeekMessageA);
ZARVO_API BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) ZARVO_WIN32_NAME(GetMessageA);
ZARVO_API BOOL TranslateMessage(const MSG* message) ZARVO_WIN32_NAME(TranslateMessage);
ZARVO_API LRESULT DispatchMessageA(const MSG* message) ZARVO_WIN32_NAME(DispatchMessageA);
ZARVO_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds,
                                          DWORD wakeMask) ZARVO_WIN32_NAME(MsgWaitForMultipleObjects);
// Thread timers only: there are no windows, so `window` must be null.
typedef void(CALLBACK* TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);
ZARVO_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure) ZARVO_WIN32_NAME(SetTimer);
ZARVO_API BOOL KillTimer(HWND window, UINT_PTR id) ZARVO_WIN32_NAME(KillTimer);

// Time and locale.
ZARVO_API void GetSystemTime(LPSYSTEMTIME systemTime) ZARVO_WIN32_NAME(GetSystemTime);
ZARVO_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime)
    ZARVO_WIN32_NAME(SystemTimeToFileTime);
ZARVO_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime)
    ZARVO_WIN32_NAME(FileTimeToSystemTime);
ZARVO_API BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime)
    ZARVO_WIN32_NAME(FileTimeToLocalFileTime);
ZARVO_API BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime)
    ZARVO_WIN32_NAME(LocalFileTimeToFileTime);
ZARVO_API LONG CompareFileTime(const FILETIME* first, const FILETIME* second) ZARVO_WIN32_NAME(CompareFileTime);
ZARVO_API LCID GetUserDefaultLCID(void) ZARVO_WIN32_NAME(GetUserDefaultLCID);
ZARVO_API int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR picture, LPSTR buffer,
                             int size) ZARVO_WIN32_NAME(GetDateFormatA);
ZARVO_API int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR buffer,
                             int size) ZARVO_WIN32_NAME(GetTimeFormatA);

#ifdef __cplusplus
}
#endif

// The unsuffixed names, mapped to the A forms as Windows maps them without
// UNICODE (the layer has no W forms).
#ifndef CreateMutex
#define CreateMutex CreateMutexA
#endif
#ifndef OpenMutex
#define OpenMutex OpenMutexA
#endif
#ifndef CreateEvent
#define CreateEvent CreateEventA
#endif
#ifndef OpenEvent
#define OpenEvent OpenEventA
#endif
#ifndef CreateSemaphore
#define CreateSemaphore CreateSemaphoreA
#endif
#ifndef GetModuleHandle
#define GetModuleHandle GetModuleHandleA
#endif
#ifndef PostThreadMessage
#define PostThreadMessage PostThreadMessageA
#endif
#ifndef PeekMessage
#define PeekMessage PeekMessageA
#endif
#ifndef GetMessage
#define GetMessage GetMessageA
#endif
#ifndef DispatchMessage
#define DispatchMessage DispatchMessageA
#endif

// The interlocked operations, full barriers as on Windows. Each returns what
// its Windows namesake returns: the new value (Increment, Decrement) or the
// value before (Exchange, CompareExchange, ExchangeAdd).
static inline LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
static inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline void* InterlockedCompareExchangePointer(void* volatile* destination, void* exchange,
                                                      void* comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
