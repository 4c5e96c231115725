// Fuzzes the mapping of kernel-object names to shared-memory objects on the
// Linux back end. A name is outside input: whatever its bytes, it either is
// refused with one of the Windows errors for a bad name, or maps to
// "/zarvo-<uid>-<64 lowercase hex digits>", one component in the layer's own
// namespace, never a path elsewhere. The mapping is checked as it stands and
// through a real named mutex: the object exists under that name while the
// mutex is open (private to the user) and is gone once it is closed.
#include <zarvo/zarvo.h>
#include <zarvo/platform/posix/names/named_object.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what, const std::string& name) {
    if (!condition) {
        std::fprintf(stderr, "mutex name fuzzer: %s (name of %zu bytes)\n", what, name.size());
        std::abort();
    }
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void checkPath(const std::string& name, const std::string& path) {
    const std::string prefix = "/zarvo-" + std::to_string(geteuid()) + "-";
    check(path.size() == prefix.size() + 64, "the path is the prefix and a digest", name);
    check(path.compare(0, prefix.size(), prefix) == 0, "the path starts with the layer's prefix", name);
    for (size_t i = prefix.size(); i < path.size(); ++i) check(isLowerHex(path[i]), "the rest is hex digits", name);
    check(path.find('/', 1) == std::string::npos, "no further path separator", name);
    check(path.find("..") == std::string::npos, "no parent reference", name);
    check(path.size() <= 255, "within the length of one name", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size > 600) return 0;
    // A name is a C string: it ends at the first NUL.
    const std::string name(reinterpret_cast<const char*>(bytes), size);
    const std::string text = name.c_str();

    std::string path;
    SetLastError(0);
    const bool mapped = zarvo_posix::namedObjectPath(text.c_str(), path);
    const DWORD refusal = GetLastError();
    if (!mapped) {
        check(refusal == static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE) ||
                  refusal == static_cast<DWORD>(ERROR_BAD_PATHNAME) || refusal == static_cast<DWORD>(ERROR_INVALID_NAME) ||
                  refusal == static_cast<DWORD>(ERROR_PATH_NOT_FOUND),
              "a refused name gets a Windows error for bad names", text);
    } else {
        checkPath(text, path);
        std::string again;
        check(zarvo_posix::namedObjectPath(text.c_str(), again) && again == path, "the mapping is stable", text);
        // "Local\" names the same object as no prefix.
        static const std::string kLocal = "Local\\";
        std::string local;
        if (text.compare(0, kLocal.size(), kLocal) != 0 &&
            zarvo_posix::namedObjectPath((kLocal + text).c_str(), local))
            check(local == path, "Local\\ adds nothing", text);
    }

    if (text.empty()) return 0;  // no name: an unnamed mutex
    // Named objects are shared by every process of the user, so the real
    // mutex carries this process's id at its end: a test or another fuzz run
    // that holds the same name cannot make the checks below fail. A suffix
    // keeps what a name's beginning means ("Local\\", "Global\\").
    static const std::string kOwnSuffix = "#fuzz" + std::to_string(getpid());
    const std::string real = text + kOwnSuffix;
    std::string realPath;
    SetLastError(0);
    const bool realMapped = zarvo_posix::namedObjectPath(real.c_str(), realPath);
    const DWORD realRefusal = GetLastError();
    SetLastError(0);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, real.c_str());
    if (!realMapped) {
        check(mutex == nullptr && GetLastError() == realRefusal, "a refused name makes no mutex, for the same reason",
              text);
        return 0;
    }
    check(mutex != nullptr, "a mapped name makes a mutex", text);
    struct stat status {};
    const std::string file = "/dev/shm" + realPath;
    check(stat(file.c_str(), &status) == 0, "the object lies where the mapping says", text);
    check(status.st_uid == geteuid() && (status.st_mode & 077) == 0, "the object is private to the user", text);
    check(WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 && ReleaseMutex(mutex), "the mutex works", text);
    check(CloseHandle(mutex) != FALSE, "the mutex closes", text);
    check(stat(file.c_str(), &status) != 0, "the object goes with its last handle", text);
    return 0;
}
