/*
 * Passes each guard operation straight on to the guarded object after a null check. The other
 * constructors delegate to the pointer ones, so that check and the first lock or unlock are
 * written once per class.
 */
#include <zarvo/guards/guard.h>

OrvGuard::OrvGuard(OrvSyncObject* guarded) : object(guarded) {
    if (object) object->lock(INFINITE);
}

OrvGuard::OrvGuard(OrvSyncObject& guarded) : OrvGuard(&guarded) {}

OrvGuard::~OrvGuard() {
    if (object) object->unlock();
}

int OrvGuard::lock() { return object ? object->lock(INFINITE) : -1; }

int OrvGuard::unlock() { return object ? object->unlock() : 0; }

OrvUnGuard::OrvUnGuard(OrvSyncObject* unguarded) : object(unguarded) {
    if (object) object->unlock();
}

OrvUnGuard::OrvUnGuard(OrvSyncObject& unguarded) : OrvUnGuard(&unguarded) {}

OrvUnGuard::OrvUnGuard(OrvGuard* guard) : OrvUnGuard(guard ? guard->object : nullptr) {}

OrvUnGuard::OrvUnGuard(OrvGuard& guard) : OrvUnGuard(guard.object) {}

// Inside a guard's scope this runs before the guard's destructor, so the lock is held again when
// the guard releases it.
OrvUnGuard::~OrvUnGuard() {
    if (object) object->lock(INFINITE);
}

int OrvUnGuard::lock() { return object ? object->lock(INFINITE) : -1; }

int OrvUnGuard::unlock() { return object ? object->unlock() : 0; }
