// The object manager's calls of ntdll (nt_objects.h).
#include <zarvo/platform/windows/nt_objects.h>

#include <zarvo/platform/windows/system_function.h>

#include <cstring>
#include <memory>

namespace zarvo_windows {

namespace {

// The sign carries the outcome: codes from 0x80000000 up turn negative in this signed type, so
// "status < 0" catches warnings and errors alike. The end of a directory, 0x8000001A, is negative
// too and has to be tested before the sign, while 0x00000105 is positive and counts as success.
typedef LONG NtStatus;
constexpr NtStatus kMoreEntries = 0x00000105;
constexpr NtStatus kNoMoreEntries = static_cast<NtStatus>(0x8000001A);
constexpr NtStatus kNameNotFound = static_cast<NtStatus>(0xC0000034);
constexpr NtStatus kPathNotFound = static_cast<NtStatus>(0xC000003A);
constexpr NtStatus kBufferTooSmall = static_cast<NtStatus>(0xC0000023);
constexpr NtStatus kInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
constexpr NtStatus kBufferOverflow = static_cast<NtStatus>(0x80000005);

constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr ACCESS_MASK kMutantQueryState = 0x0001;

// The layout is the kernel's, including the padding that the compiler puts before the pointer in a
// 64-bit process; the fields must keep their order and widths.
struct CountedString {
    USHORT length;  // in bytes
    USHORT maximumLength;
    wchar_t* buffer;
};

struct ObjectAttributes {
    ULONG length;
    HANDLE rootDirectory;
    CountedString* objectName;
    ULONG attributes;
    void* securityDescriptor;
    void* securityQualityOfService;
};

struct DirectoryInformation {
    CountedString name;
    CountedString typeName;
};

struct MutantBasicInformation {
    LONG currentCount;
    BOOLEAN ownedByCaller;
    BOOLEAN abandonedState;
};

// The reserved tail belongs to the size: 4 * 4 + 10 * 4 = 56 bytes, which queryMutant passes as
// the buffer's length.
struct ObjectBasicInformation {
    ULONG attributes;
    ACCESS_MASK grantedAccess;
    ULONG handleCount;
    ULONG pointerCount;
    ULONG reserved[10];
};

typedef NtStatus(WINAPI* QueryObject)(HANDLE, int, void*, ULONG, ULONG*);
typedef NtStatus(WINAPI* OpenDirectoryObject)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
typedef NtStatus(WINAPI* QueryDirectoryObject)(HANDLE, void*, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
typedef NtStatus(WINAPI* OpenMutant)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
typedef NtStatus(WINAPI* QueryMutant)(HANDLE, int, void*, ULONG, ULONG*);

template <typename Function>
Function ntdllFunction(const char* name) {
    return systemFunction<Function>("ntdll.dll", name);
}

// Each pointer may be null, so callers test the ones they need before the call and report failure
// instead of crashing.
struct Ntdll {
    QueryObject queryObject = ntdllFunction<QueryObject>("NtQueryObject");
    OpenDirectoryObject openDirectory = ntdllFunction<OpenDirectoryObject>("NtOpenDirectoryObject");
    QueryDirectoryObject queryDirectory = ntdllFunction<QueryDirectoryObject>("NtQueryDirectoryObject");
    OpenMutant openMutant = ntdllFunction<OpenMutant>("NtOpenMutant");
    QueryMutant queryMutant = ntdllFunction<QueryMutant>("NtQueryMutant");
};

const Ntdll& ntdll() {
    // Looked up once, on first use; the language makes the initialisation of a local static safe
    // between threads.
    static const Ntdll calls;
    return calls;
}

// Borrows the text and copies nothing, so the string must outlive the result and stay unchanged.
// The length is in bytes without a terminator: "ab" gives 4. Callers check fitsCounted first,
// because 0x8000 characters would be 65536 bytes, which the 16-bit length would cut to 0.
CountedString counted(const std::wstring& text) {
    CountedString string;
    string.length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    string.maximumLength = string.length;
    string.buffer = const_cast<wchar_t*>(text.data());
    return string;
}

// Names longer than a counted string holds are no kernel names.
bool fitsCounted(const std::wstring& text) { return text.size() < 0x7fff; }

// Keeps the pointer to the name, which must live until the call that uses it returns. With a null
// root the name is a full path; otherwise it is looked up relative to that directory.
ObjectAttributes attributesOf(HANDLE root, CountedString* name) {
    ObjectAttributes attributes{};
    attributes.length = sizeof attributes;
    attributes.rootDirectory = root;
    attributes.objectName = name;
    return attributes;
}

// The text of a counted string that lies inside `buffer` of `size` bytes;
// "" for one that points elsewhere.
std::wstring textInside(const CountedString& string, const unsigned char* buffer, size_t size) {
    const unsigned char* start = reinterpret_cast<const unsigned char*>(string.buffer);
    // An odd length is rounded down to whole characters: 7 bytes give 3.
    const size_t bytes = string.length & ~1u;
    // The order matters: only once the start is known to lie within the buffer is the distance to
    // its end not negative, and the cast to an unsigned size sound. The null test also covers an
    // object without a name, which yields "".
    if (!start || start < buffer || start > buffer + size || bytes > static_cast<size_t>(buffer + size - start))
        return std::wstring();
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    std::memcpy(&text[0], start, bytes);
    return text;
}

HANDLE openDirectory(const std::wstring& path) {
    const Ntdll& calls = ntdll();
    if (!calls.openDirectory || !fitsCounted(path)) return nullptr;
    CountedString name = counted(path);
    ObjectAttributes attributes = attributesOf(nullptr, &name);
    HANDLE directory = nullptr;
    if (calls.openDirectory(&directory, kDirectoryQuery, &attributes) < 0) return nullptr;
    return directory;
}

}  // namespace

std::wstring kernelObjectName(HANDLE handle) {
    const Ntdll& calls = ntdll();
    if (!calls.queryObject || !handle) return std::wstring();
    const int kObjectNameInformation = 1;
    // A counted string and its text; a kernel name has at most 32767
    // characters.
    ULONG size = 1024;
    // Two attempts: one with 1024 bytes, which holds usual names, and one with the size the kernel
    // asked for.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size + sizeof(CountedString)]);
        if (!buffer) return std::wstring();
        ULONG needed = 0;
        const NtStatus status = calls.queryObject(handle, kObjectNameInformation, buffer.get(), size, &needed);
        if (status >= 0) {
            CountedString name;
            std::memcpy(&name, buffer.get(), sizeof name);
            return textInside(name, buffer.get(), size);
        }
        // Retries only when the status says the buffer was short and the size asked for is both
        // larger than the last and at most 0x20000, so an odd answer can cause neither a pointless
        // retry nor a huge allocation.
        if ((status != kBufferOverflow && status != kInfoLengthMismatch && status != kBufferTooSmall) ||
            needed <= size || needed > 0x20000)
            return std::wstring();
        size = needed;
    }
    return std::wstring();
}

uint64_t kernelNameKey(const std::wstring& kernelName) {
    // FNV-1a over the name's UTF-16 code units, low byte first.
    uint64_t hash = 14695981039346656037ull;
    // There is no seed, so equal names give equal keys in any process, 32-bit or 64-bit. The unit
    // 0x0041 is mixed in as 0x41 and then 0x00.
    for (wchar_t unit : kernelName) {
        const unsigned value = static_cast<unsigned>(unit) & 0xffffu;
        hash = (hash ^ (value & 0xffu)) * 1099511628211ull;
        hash = (hash ^ (value >> 8)) * 1099511628211ull;
    }
    return hash;
}

std::wstring sessionObjectDirectory() {
    DWORD session = 0;
    // Session 0, or a failed query, gives the global directory; session 2 gives
    // \Sessions\2\BaseNamedObjects.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return L"\\BaseNamedObjects";
    return L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
}

// Appends to `entries` without clearing it, and on false may already have added those read before
// the failure.
bool listObjectDirectory(const std::wstring& path, std::vector<DirectoryEntry>& entries) {
    const Ntdll& calls = ntdll();
    if (!calls.queryDirectory) return false;
    HANDLE directory = openDirectory(path);
    if (!directory) return false;
    // One entry a call: its two counted strings and their texts.
    ULONG size = 4096;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    ULONG context = 0;
    bool whole = buffer != nullptr;
    // Bounded: a directory that keeps growing while it is read ends the
    // listing, not the reader.
    for (size_t read = 0; whole && read < (1u << 20); ++read) {
        ULONG returned = 0;
        // Kept so that a call that fails for want of room is repeated for the same entry, wherever
        // it left the context.
        const ULONG before = context;
        NtStatus status = calls.queryDirectory(directory, buffer.get(), size, TRUE, read == 0, &context, &returned);
        // Grows from 4096 through 16384 and 65536 to 262144 bytes; an entry too large even for
        // that falls through to the failure below.
        if (status == kBufferTooSmall && size < 0x40000) {
            size *= 4;
            buffer.reset(new (std::nothrow) unsigned char[size]);
            context = before;
            whole = buffer != nullptr;
            continue;
        }
        if (status == kNoMoreEntries) break;
        if (status < 0 || (status != 0 && status != kMoreEntries)) {
            whole = false;
            break;
        }
        DirectoryInformation information;
        // The copy's pointers still refer to the buffer, so the texts are taken before the next
        // call overwrites it.
        std::memcpy(&information, buffer.get(), sizeof information);
        DirectoryEntry entry;
        entry.name = textInside(information.name, buffer.get(), size);
        entry.type = textInside(information.typeName, buffer.get(), size);
        if (!entry.name.empty()) entries.push_back(entry);
    }
    CloseHandle(directory);
    return whole;
}

// `state` is written only when the result is Read. A directory that cannot be opened gives
// Refused, even if it does not exist; Gone is kept for a mutex name that is not found.
MutantQuery queryMutant(const std::wstring& directoryPath, const std::wstring& mutantName, MutantState& state) {
    const Ntdll& calls = ntdll();
    if (!calls.openMutant || !calls.queryMutant || !fitsCounted(mutantName)) return MutantQuery::Refused;
    HANDLE directory = openDirectory(directoryPath);
    if (!directory) return MutantQuery::Refused;
    CountedString name = counted(mutantName);
    ObjectAttributes attributes = attributesOf(directory, &name);
    HANDLE mutant = nullptr;
    const NtStatus opened = calls.openMutant(&mutant, kMutantQueryState, &attributes);
    // The directory served only to resolve the name; the mutex's own handle does not depend on it.
    CloseHandle(directory);
    if (opened < 0) return opened == kNameNotFound || opened == kPathNotFound ? MutantQuery::Gone : MutantQuery::Refused;
    MutantBasicInformation basic{};
    const int kMutantBasicInformation = 0;
    const NtStatus queried = calls.queryMutant(mutant, kMutantBasicInformation, &basic, sizeof basic, nullptr);
    ObjectBasicInformation counts{};
    const int kObjectBasicInformation = 0;
    const bool counted =
        calls.queryObject && calls.queryObject(mutant, kObjectBasicInformation, &counts, sizeof counts, nullptr) >= 0;
    CloseHandle(mutant);
    if (queried < 0) return MutantQuery::Refused;
    // A free mutex counts 1; its owner's n takes bring it to 1 - n.
    state.owned = basic.currentCount <= 0;
    // Widened first, since 1 minus the lowest LONG would overflow. A count of 0 is one take, -2 is
    // three.
    state.recursion = state.owned ? static_cast<uint32_t>(1 - static_cast<int64_t>(basic.currentCount)) : 0;
    state.abandoned = basic.abandonedState != FALSE;
    // Leaves out the handle opened here, which the kernel counted too. When the count cannot be
    // had this is 0, and the reading still succeeds.
    state.handles = counted && counts.handleCount > 0 ? counts.handleCount - 1 : 0;
    return MutantQuery::Read;
}

namespace {

std::string inCodePage(const std::wstring& text, UINT codePage) {
    // WideCharToMultiByte fails on a length of 0, so empty text is answered here.
    if (text.empty()) return std::string();
    const int length = static_cast<int>(text.size());
    // The first call only measures. As the length is explicit, no terminator is counted or
    // written, and the string gets exactly the converted bytes.
    const int bytes = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), length, &out[0], bytes, nullptr, nullptr);
    return out;
}

}  // namespace

std::string utf8Text(const std::wstring& text) { return inCodePage(text, CP_UTF8); }

// Characters that the ANSI code page lacks are replaced, so unlike UTF-8 this may not turn back
// into the same name.
std::string ansiText(const std::wstring& text) { return inCodePage(text, CP_ACP); }

}  // namespace zarvo_windows
