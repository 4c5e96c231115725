// Events. The state word holds the signalled bit next to the engine's
// slow-path bit: set, reset and an uncontended wait are one atomic operation
// while nobody sleeps on the event.
//
// A named event is shared by name within this process, and its name is
// reserved with its kind among all processes of the user (a mutex of the same
// name fails there as on Windows); its signalled state is not shared with
// other processes.
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/objects/local_object.h>

namespace zarvo_posix {

namespace {

constexpr uintptr_t kSignalled = 2;
// Marks the word claimed by a wait-all (ObjectOps::wordClaim).
constexpr uintptr_t kClaimed = 4;
// The rest of the word counts the changes from set to reset, so that a
// wait-all that reads an event twice sees a reset and a set in between.
constexpr uintptr_t kResetCount = 8;

// The word with the event reset, counted if it was set.
inline uintptr_t withReset(uintptr_t state) {
    return (state & kSignalled) ? (state & ~kSignalled) + kResetCount : state;
}

extern const ObjectOps eventOps;

struct EventObject : LocalObject {
    struct Settings {
        bool manualReset;
        bool initiallySet;
    };
    explicit EventObject(const Settings& settings) : LocalObject(&eventOps), manualReset(settings.manualReset) {
        state.store(settings.initiallySet ? kSignalled : 0, std::memory_order_relaxed);
        signalEndsEveryWait = settings.manualReset;
    }
    const bool manualReset;
};

bool eventIsSignalled(const KernelObject* object, const ThreadRecord*) {
    return (object->state.load(std::memory_order_relaxed) & kSignalled) != 0;
}

bool eventSatisfy(KernelObject* object, ThreadRecord*) {
    // Under the lock the slow-path bit keeps every other writer off the word.
    if (!static_cast<EventObject*>(object)->manualReset)
        object->state.store(withReset(object->state.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    return false;
}

FastWait eventTryWaitFast(KernelObject* object, ThreadRecord*) {
    EventObject* event = static_cast<EventObject*>(object);
    uintptr_t state = event->state.load(std::memory_order_acquire);
    for (;;) {
        if (!(state & kSignalled)) return FastWait::NotSignalled;
        if (event->manualReset) return FastWait::Satisfied;
        if (state & kSlowPath) return FastWait::Undecided;
        if (event->state.compare_exchange_weak(state, withReset(state), std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return FastWait::Satisfied;
    }
}

constexpr ObjectOps eventOps = localObjectOps<EventObject>()
                                   .isSignalled(eventIsSignalled)
                                   .satisfy(eventSatisfy)
                                   .tryWaitFast(eventTryWaitFast)
                                   .wordState(kSignalled, kClaimed, kResetCount)
                                   .build();
constexpr NamedKind namedEvent{&eventOps, {SegmentKind::Event}};

// The change made under the lock, waking sleepers when the event became
// set: while the slow-path bit is set.
template <typename Change>
__attribute__((noinline)) void changeEventLocked(EventObject* event, Change change) {
    ObjectLock lock(*event);
    uintptr_t locked = event->state.load(std::memory_order_relaxed);
    event->state.store(change(locked) | kSlowPath, std::memory_order_relaxed);
    if (event->state.load(std::memory_order_relaxed) & kSignalled) wakeWaiters(*event);
}

// Runs `change` on the state word: lock-free while the slow-path bit is
// clear, under the lock otherwise.
template <typename Change>
inline __attribute__((always_inline)) void changeEvent(EventObject* event, Change change) {
    uintptr_t state = event->state.load(std::memory_order_relaxed);
    while (!(state & kSlowPath)) {
        if (event->state.compare_exchange_weak(state, change(state), std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
            return;
    }
    changeEventLocked(event, change);
}

uintptr_t setSignalled(uintptr_t state) { return state | kSignalled; }
uintptr_t clearSignalled(uintptr_t state) { return withReset(state); }

// An event of the calling thread's handle cache, whose reference keeps it
// alive for the call, else null.
inline EventObject* cachedEvent(HANDLE handle) {
    return static_cast<EventObject*>(cachedHandleObject(handle, &eventOps));
}

template <typename Change>
__attribute__((noinline)) BOOL changeEventSlow(HANDLE handle, Change change) {
    HandleRef ref = referenceSingleHandle(handle, &eventOps);
    if (!ref) return FALSE;
    changeEvent(ref.as<EventObject>(), change);
    return TRUE;
}

}  // namespace

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

ZARVO_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return createLocalObject<EventObject>(name, namedEvent, {manualReset != FALSE, initialState != FALSE});
}

ZARVO_API HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (!nameToOpen(name)) return nullptr;
    StopsHeldOff held;
    // Used only when no event of the name lives in this process yet.
    EventObject::Settings settings{false, false};
    return openNamedObject(name, namedEvent, makeNamedLocal<EventObject>, &settings, false, true);
}

ZARVO_HOT_CALL ZARVO_API BOOL SetEvent(HANDLE handle) {
    if (EventObject* event = cachedEvent(handle)) {
        changeEvent(event, setSignalled);
        return TRUE;
    }
    return changeEventSlow(handle, setSignalled);
}

ZARVO_HOT_CALL ZARVO_API BOOL ResetEvent(HANDLE handle) {
    if (EventObject* event = cachedEvent(handle)) {
        changeEvent(event, clearSignalled);
        return TRUE;
    }
    return changeEventSlow(handle, clearSignalled);
}

}  // extern "C"
