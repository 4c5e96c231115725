// What the Linux layer tells the suites linked with the static library
// (*_internal_test) of its own state. Windows keeps no such count: there the
// cases that need one skip.
#pragma once

#ifndef _WIN32
extern "C" unsigned zarvo_posix_owned_objects(void);
#endif

namespace zarvo_test {

inline bool canCountOwnedObjects() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

// How many objects the calling thread owns as the layer lists them: mutexes
// it holds, and any that went with their last handle but are not freed yet.
inline unsigned ownedObjects() {
#ifdef _WIN32
    return 0;
#else
    return zarvo_posix_owned_objects();
#endif
}

}  // namespace zarvo_test
