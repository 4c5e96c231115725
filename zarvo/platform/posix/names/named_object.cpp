// The name registry of this process, and the holding and giving up of the
// segments behind names (named_segment.cpp does the shared part).
//
// A name whose last holder died (rather than closed it or exited) keeps its
// segment until the name is next used, or until a later creation's sweep
// (sweepLeftovers) or `zarvo-locks --clear` finds it. Another user can block
// a name by making its segment first (creation then fails with
// ERROR_ACCESS_DENIED).
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/names/named_object.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace zarvo_posix {

std::atomic<uint32_t> namedForkGeneration{0};

namespace {

// The outermost lock of the layer (see the lock order in kernel/object.h).
LayerLock nameRegistryLock ZARVO_ACQUIRED_BEFORE(handleTableLock);
// Made on first use and never freed: names may be closed from other
// threads' destructors while the process exits.
std::unordered_map<std::string, NamedEntry*>* registry ZARVO_GUARDED_BY(nameRegistryLock) = nullptr;

// Held across fork(): taken before it, dropped after it in both processes.
void lockRegistryForFork() ZARVO_ACQUIRE(nameRegistryLock) { nameRegistryLock.lock(); }
void unlockRegistryAfterFork() ZARVO_RELEASE(nameRegistryLock) { nameRegistryLock.unlock(); }
// The child starts with no names: the copied entries stay with the copied
// objects, which hand them back when they go.
void forgetNamesInChild() ZARVO_RELEASE(nameRegistryLock) {
    namedForkGeneration.fetch_add(1, std::memory_order_relaxed);
    if (registry) registry->clear();
    unlockRegistryAfterFork();
}

// At a normal exit the process's names go with it, as its handles go on
// Windows: a name that only this process held is removed at once rather
// than left for the next user of the name to find. The entries stay for
// handles that are closed later in the exit.
void giveUpNamesAtExit() {
    LayerLockGuard guard(nameRegistryLock);
    if (!registry) return;
    for (auto& named : *registry) {
        NamedEntry* entry = named.second;
        if (!entry || !entry->holdsName || !namedEntryLive(entry)) continue;
        entry->holdsName = false;
        releaseSegment(entry->view, entry->path, false);
    }
}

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

// Under nameRegistryLock, for an entry of this process that holds its name.
void giveUpName(NamedEntry* entry) ZARVO_REQUIRES(nameRegistryLock) {
    auto found = registry->find(entry->key);
    if (found != registry->end() && found->second == entry) registry->erase(found);
    entry->kept.store(false, std::memory_order_seq_cst);
    if (!entry->holdsName) return;
    entry->holdsName = false;
    releaseSegment(entry->view, entry->path, false);
}

// A process sweeps at its first creation of a name and then at every
// kSweepEvery-th, so that a crash loop sweeps at every start and a process
// that makes names without end pays a sweep's few looks only now and then.
constexpr uint32_t kSweepEvery = 256;
std::atomic<uint32_t> creations{0};

HANDLE openUnderRegistryLock(LPCSTR name, const NamedKind& kind, MakeNamedObject make, void* context, bool lockIfCreated,
                             bool openOnly, bool& created) {
    try {
        std::string key;
        if (!normalizeName(name, key)) return nullptr;
        const uid_t user = geteuid();
        std::string path = segmentPathOfKey(key, user);
        LayerLockGuard guard(nameRegistryLock);
        if (!registry) registry = new std::unordered_map<std::string, NamedEntry*>();
        auto found = registry->find(key);
        if (found != registry->end()) {
            NamedEntry* entry = found->second;
            if (entry->ops != kind.ops) {
                setLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE handle = insertHandle(entry->object);
            if (!handle) return nullptr;
            ++entry->handles;
            entry->kept.store(false, std::memory_order_seq_cst);
            if (!openOnly) setLastError(ERROR_ALREADY_EXISTS);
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
        entry->ops = kind.ops;
        entry->forkGeneration = namedForkGeneration.load(std::memory_order_relaxed);
        entry->view.user = user;
        if (!holdSegment(entry->path, kind.page, entry->key, lockIfCreated, entry->view, created,
                         openOnly)) {
            registry->erase(slot);
            delete entry;
            return nullptr;
        }
        entry->holdsName = true;
        KernelObject* object = make(entry, created, context);
        if (!object) {
            registry->erase(slot);
            if (created && kind.page.undoArea) kind.page.undoArea(entry->view.segment->object, lockIfCreated);
            giveUpName(entry);
            unmapSegment(entry->view);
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
        if (!openOnly) setLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        return handle;
    } catch (const std::bad_alloc&) {
        setOutOfMemory();
        return nullptr;
    }
}

}  // namespace

HANDLE openNamedObject(LPCSTR name, const NamedKind& kind, MakeNamedObject make, void* context, bool lockIfCreated,
                       bool openOnly) {
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] {
        pthread_atfork(lockRegistryForFork, unlockRegistryAfterFork, forgetNamesInChild);
        std::atexit(giveUpNamesAtExit);
    });
    bool created = false;
    HANDLE handle = openUnderRegistryLock(name, kind, make, context, lockIfCreated, openOnly, created);
    // Outside the registry lock: the sweep takes other names' table locks
    // only by trying them.
    if (handle && created && creations.fetch_add(1, std::memory_order_relaxed) % kSweepEvery == 0) {
        const DWORD error = GetLastError();
        sweepLeftovers();
        setLastError(error);
    }
    return handle;
}

bool namedObjectPath(LPCSTR name, std::string& path) {
    std::string key;
    if (!normalizeName(name, key)) return false;
    path = segmentPathOfKey(key);
    return true;
}

NameClosed namedHandleClosed(NamedEntry* entry, bool keepIfHeldElsewhere) {
    LayerLockGuard guard(nameRegistryLock);
    if (--entry->handles != 0) return NameClosed::OtherHandles;
    if (!namedEntryLive(entry)) {
        // A fork's copy: the parent holds the name, not this process.
        entry->holdsName = false;
        return NameClosed::GivenUp;
    }
    if (keepIfHeldElsewhere && entry->holdsName &&
        releaseSegment(entry->view, entry->path, true) == SegmentRelease::Kept) {
        entry->kept.store(true, std::memory_order_seq_cst);
        return NameClosed::Kept;
    }
    giveUpName(entry);
    return NameClosed::GivenUp;
}

void namedKeptNameDone(NamedEntry* entry) {
    LayerLockGuard guard(nameRegistryLock);
    if (entry->kept.load(std::memory_order_relaxed) && entry->handles == 0 && namedEntryLive(entry))
        giveUpName(entry);
}

void namedObjectDestroyed(NamedEntry* entry) {
    parkSegment(entry->view, entry->path);
    delete entry;
}

const SegmentView& namedEntryView(const NamedEntry* entry) { return entry->view; }

}  // namespace zarvo_posix
