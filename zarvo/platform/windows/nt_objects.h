// What the Windows back end asks of the kernel's object manager through
// ntdll, whose calls are looked up once with GetProcAddress (a system
// without one of them gives the failure below, never a crash): an object's
// kernel name, the key that a named mutex has among all processes, the
// entries of an object directory, and a mutex's state through a handle that
// may only query it. Internal to the library and to zarvo-locks.
#pragma once

#include <zarvo/platform/platform.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_windows {

// The kernel name of the object behind `handle`
// ("\Sessions\1\BaseNamedObjects\name"), or "" for an unnamed object or a
// failure.
std::wstring kernelObjectName(HANDLE handle);

// The key of a named object on the wait board: a hash of its kernel name,
// the same in every process that opens it under any of its names.
uint64_t kernelNameKey(const std::wstring& kernelName);

// The object directory of this process's session, where "Local\" names
// live: "\Sessions\<n>\BaseNamedObjects", or "\BaseNamedObjects" in
// session 0.
std::wstring sessionObjectDirectory();

struct DirectoryEntry {
    std::wstring name;
    std::wstring type;  // "Mutant", "Section", "Event" ...
};

// Every entry of the object directory `path`, in the order the kernel gives
// them. False when the directory cannot be opened or read.
bool listObjectDirectory(const std::wstring& path, std::vector<DirectoryEntry>& entries);

struct MutantState {
    bool owned = false;
    bool abandoned = false;
    uint32_t recursion = 0;  // the owner's count, 0 when free
    uint32_t handles = 0;    // handles to it, not counting the one asked through
};

enum class MutantQuery { Read, Gone, Refused };

// The state of the mutex `name` of the object directory `directory`, asked
// through a handle opened with MUTANT_QUERY_STATE alone, which can neither
// take nor release it.
MutantQuery queryMutant(const std::wstring& directory, const std::wstring& name, MutantState& state);

// Text conversions of kernel names: UTF-8 (the reports' JSON) and the ANSI
// code page that CreateMutexA names come in.
std::string utf8Text(const std::wstring& text);
std::string ansiText(const std::wstring& text);

}  // namespace zarvo_windows
