// Compiled by the suite, never linked: a layer lock's guard holds the lock
// only while it is named, since an unnamed one goes at the end of its
// statement. With ZARVO_UNNAMED_GUARD the compiler must refuse the file.
#include <zarvo/platform/posix/base/layer_lock.h>

namespace zarvo_posix {

LayerLock guardedLock;
int guardedValue ZARVO_GUARDED_BY(guardedLock) = 0;

void changeGuardedValue() {
#ifdef ZARVO_UNNAMED_GUARD
    LayerLockGuard{guardedLock};
#else
    LayerLockGuard guard(guardedLock);
#endif
    ++guardedValue;
}

}  // namespace zarvo_posix
