// The name registry of this process and the shared segments behind names.
//
// A segment is a POSIX shared-memory object "/zarvo-<uid>-<sha256 of the
// name>", created with mode 0600 and refused unless this user owns it and
// no one else may open it. Two byte-range locks on it (open-file-description
// locks, which the kernel drops when a process dies) coordinate processes:
//   byte 0, exclusive: held briefly while a process opens or gives up a name;
//   byte 1, shared:    held by every process that has the name open.
// A process that finds byte 1 free under byte 0 is alone with the name: it
// (re)initialises the segment, so a name left behind by a crashed process
// starts afresh, as the object would on Windows once its last handle went.
// The last process to give the name up unlinks the segment.
//
// Limits: a name left by a process that died as the last holder keeps its
// (small) segment until the name is next used or the machine restarts.
// Another user can block a name by creating its segment first: creation then
// fails with ERROR_ACCESS_DENIED.
#include <zarvo/platform/posix/named_object.h>
#include <zarvo/platform/posix/sha256.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace zarvo_posix {

namespace {

// MAX_PATH, namespace prefix included, as Windows counts it.
constexpr size_t kMaxNameLength = 260;
constexpr uint32_t kMagic = 0x5a4e4f31;
constexpr uint32_t kLayoutVersion = 1;

struct SharedSegment {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;
    uint32_t keyLength;
    char key[kMaxNameLength + 8];
    SharedState shared;
};

}  // namespace

struct NamedEntry {
    std::string key;
    std::string path;
    ObjectKind kind = ObjectKind::Other;
    int fd = -1;
    SharedSegment* segment = nullptr;
    uint32_t handles = 0;  // under registryLock
    KernelObject* object = nullptr;
    bool holdsName = false;
};

namespace {

LayerLock registryLock;
// Made on first use and never freed: names may be closed from other
// threads' destructors while the process exits.
std::unordered_map<std::string, NamedEntry*>* registry = nullptr;

// "Local\" names the same object as no prefix; "Global\" another namespace.
// Case matters, as in Windows object names.
bool normalizeName(const char* name, std::string& key) {
    size_t length = strnlen(name, kMaxNameLength + 1);
    if (length > kMaxNameLength) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (name[0] == '\\') {
        setLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    std::string text(name, length);
    std::string space = "L:";
    static const char kLocal[] = "Local\\";
    static const char kGlobal[] = "Global\\";
    if (text.compare(0, sizeof(kLocal) - 1, kLocal) == 0) {
        text.erase(0, sizeof(kLocal) - 1);
    } else if (text.compare(0, sizeof(kGlobal) - 1, kGlobal) == 0) {
        text.erase(0, sizeof(kGlobal) - 1);
        space = "G:";
    }
    if (text.empty()) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (text.find('\\') != std::string::npos) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    key = space + text;
    return true;
}

std::string segmentPath(const std::string& key) {
    uint8_t digest[32];
    sha256(key.data(), key.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string path = "/zarvo-" + std::to_string(geteuid()) + "-";
    for (uint8_t byte : digest) {
        path += kHex[byte >> 4];
        path += kHex[byte & 15];
    }
    return path;
}

bool lockByte(int fd, off_t byte, int type, bool wait) {
    struct flock range {};
    range.l_type = static_cast<short>(type);
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
        if (!(wait && errno == EINTR)) return false;
    }
}

bool initMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

void failWithErrno() {
    setLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
}

// Opens (or makes) the segment of entry->key and takes this process's hold
// on it. `created` tells whether this process is the name's first holder.
bool openSegment(NamedEntry* entry, bool lockIfCreated, bool& created) {
    const size_t size = sizeof(SharedSegment);
    // A segment can be unlinked between our open and our lock; a few rounds
    // settle that.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = shm_open(entry->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            failWithErrno();
            return false;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
            close(fd);
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (!lockByte(fd, 0, F_WRLCK, true)) {
            failWithErrno();
            close(fd);
            return false;
        }
        if (fstat(fd, &status) != 0 || status.st_nlink == 0) {
            close(fd);
            continue;
        }
        SharedSegment* segment = nullptr;
        bool alone = lockByte(fd, 1, F_WRLCK, false);
        if (alone) {
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                failWithErrno();
                close(fd);
                return false;
            }
            void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory == MAP_FAILED) {
                failWithErrno();
                close(fd);
                return false;
            }
            segment = static_cast<SharedSegment*>(memory);
            segment->version = kLayoutVersion;
            segment->kind = static_cast<uint32_t>(entry->kind);
            segment->keyLength = static_cast<uint32_t>(entry->key.size());
            std::memcpy(segment->key, entry->key.data(), entry->key.size());
            if (entry->kind == ObjectKind::NamedMutex &&
                (!initMutex(&segment->shared.mutex) || (lockIfCreated && pthread_mutex_lock(&segment->shared.mutex) != 0))) {
                munmap(memory, size);
                close(fd);
                setOutOfMemory();
                return false;
            }
            segment->magic = kMagic;
            lockByte(fd, 1, F_RDLCK, false);
            created = true;
        } else {
            bool fits = lockByte(fd, 1, F_RDLCK, false) && fstat(fd, &status) == 0 &&
                        static_cast<size_t>(status.st_size) >= size;
            void* memory = fits ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
            if (memory == MAP_FAILED) {
                setLastError(ERROR_INVALID_HANDLE);
                close(fd);
                return false;
            }
            segment = static_cast<SharedSegment*>(memory);
            // Another kind under this name (or a foreign layout): Windows
            // refuses a name held by another kind with ERROR_INVALID_HANDLE.
            if (segment->magic != kMagic || segment->version != kLayoutVersion ||
                segment->kind != static_cast<uint32_t>(entry->kind) || segment->keyLength != entry->key.size() ||
                std::memcmp(segment->key, entry->key.data(), entry->key.size()) != 0) {
                munmap(memory, size);
                close(fd);
                setLastError(ERROR_INVALID_HANDLE);
                return false;
            }
            created = false;
        }
        lockByte(fd, 0, F_UNLCK, false);
        entry->fd = fd;
        entry->segment = segment;
        entry->holdsName = true;
        return true;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return false;
}

void giveUpName(NamedEntry* entry) {
    if (!entry->holdsName) return;
    entry->holdsName = false;
    lockByte(entry->fd, 0, F_WRLCK, true);
    if (lockByte(entry->fd, 1, F_WRLCK, false)) shm_unlink(entry->path.c_str());
    lockByte(entry->fd, 1, F_UNLCK, false);
    lockByte(entry->fd, 0, F_UNLCK, false);
}

void closeSegment(NamedEntry* entry) {
    if (entry->segment) munmap(entry->segment, sizeof(SharedSegment));
    if (entry->fd >= 0) close(entry->fd);
    entry->segment = nullptr;
    entry->fd = -1;
}

}  // namespace

HANDLE openNamedObject(LPCSTR name, ObjectKind kind, MakeNamedObject make, void* context, bool lockIfCreated) {
    try {
        std::string key;
        if (!normalizeName(name, key)) return nullptr;
        std::string path = segmentPath(key);
        // Opening may wait for another process's byte-0 lock while this lock
        // is held; that process holds byte 0 only for a few system calls.
        LayerLockGuard guard(registryLock);
        if (!registry) registry = new std::unordered_map<std::string, NamedEntry*>();
        auto found = registry->find(key);
        if (found != registry->end()) {
            NamedEntry* entry = found->second;
            if (entry->kind != kind) {
                setLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE handle = insertHandle(entry->object);
            if (!handle) return nullptr;
            ++entry->handles;
            setLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
        auto slot = registry->emplace(key, nullptr).first;
        NamedEntry* entry = new (std::nothrow) NamedEntry;
        if (!entry) {
            registry->erase(slot);
            setOutOfMemory();
            return nullptr;
        }
        entry->key.swap(key);
        entry->path.swap(path);
        entry->kind = kind;
        bool created = false;
        if (!openSegment(entry, lockIfCreated, created)) {
            registry->erase(slot);
            delete entry;
            return nullptr;
        }
        KernelObject* object = make(entry, created, context);
        if (!object) {
            registry->erase(slot);
            if (created && lockIfCreated) pthread_mutex_unlock(&entry->segment->shared.mutex);
            giveUpName(entry);
            closeSegment(entry);
            delete entry;
            setOutOfMemory();
            return nullptr;
        }
        entry->object = object;
        HANDLE handle = insertHandle(object);
        if (!handle) {
            registry->erase(slot);
            giveUpName(entry);
            object->release();  // frees the entry through the kind's destroy
            return nullptr;
        }
        entry->handles = 1;
        slot->second = entry;
        object->release();
        setLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        return handle;
    } catch (const std::bad_alloc&) {
        setOutOfMemory();
        return nullptr;
    }
}

bool namedObjectPath(LPCSTR name, std::string& path) {
    std::string key;
    if (!normalizeName(name, key)) return false;
    path = segmentPath(key);
    return true;
}

void namedHandleClosed(NamedEntry* entry) {
    LayerLockGuard guard(registryLock);
    if (--entry->handles != 0) return;
    auto found = registry->find(entry->key);
    if (found != registry->end() && found->second == entry) registry->erase(found);
    giveUpName(entry);
}

void namedObjectDestroyed(NamedEntry* entry) {
    closeSegment(entry);
    delete entry;
}

SharedState* namedSharedState(NamedEntry* entry) { return &entry->segment->shared; }

}  // namespace zarvo_posix
