// Objects whose state lives in this process only (events, semaphores): a
// name shares one of them within the process and reserves the name with its
// kind among all processes of the user (named_object.h), but the state is
// not shared with other processes.
//
// A kind derives from LocalObject, gives itself a Settings type (what
// creation asks for) and a constructor from it, starts its table with
// localObjectOps<Kind>() and creates through createLocalObject<Kind>(), with
// the NamedKind of its table and its page kind.
#pragma once

#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/names/named_object.h>

#include <new>

namespace zarvo_posix {

struct LocalObject : KernelObject {
    using KernelObject::KernelObject;
    // The name it was created under, or null.
    NamedEntry* named = nullptr;

protected:
    ~LocalObject() = default;
};

template <typename Kind>
void localHandleClosed(KernelObject* object) {
    if (NamedEntry* named = static_cast<Kind*>(object)->named) namedHandleClosed(named);
}

template <typename Kind>
void localDestroy(KernelObject* object) {
    Kind* local = static_cast<Kind*>(object);
    if (local->named) namedObjectDestroyed(local->named);
    delete local;
}

// A table with the slots every local kind shares filled in.
template <typename Kind>
constexpr ObjectOpsBuilder localObjectOps() {
    ObjectOpsBuilder builder;
    builder.handleClosed(localHandleClosed<Kind>).destroy(localDestroy<Kind>);
    return builder;
}

template <typename Kind>
KernelObject* makeNamedLocal(NamedEntry* entry, bool, void* settings) {
    Kind* local = new (std::nothrow) Kind(*static_cast<const typename Kind::Settings*>(settings));
    if (local) local->named = entry;
    return local;
}

// CreateEventA and CreateSemaphoreA once their arguments are checked: an
// empty name makes an unnamed object, as on Windows.
template <typename Kind>
HANDLE createLocalObject(LPCSTR name, const NamedKind& kind, typename Kind::Settings settings) {
    StopsHeldOff held;
    if (name && *name) return openNamedObject(name, kind, makeNamedLocal<Kind>, &settings);
    return insertNewObject(new (std::nothrow) Kind(settings));
}

}  // namespace zarvo_posix
