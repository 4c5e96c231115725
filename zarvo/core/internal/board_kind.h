// The kind that the wait board shows an object of the library as. Each class
// of the library with a kind of its own notes it from its constructors, by
// its type; an object shows the kind of the nearest noted class among its
// own class and its bases, so that a client's class derived from OrvMutex is
// a mutex and one derived from OrvSyncObject alone is an object. The base
// class and the board know no derived class, and no class's layout carries
// its kind.
//
// Internal to the library; not exported.
#pragma once

#include <zarvo/core/internal/wait_board.h>

#include <typeinfo>

namespace zarvo_internal {

// Notes `kind` for `type`; the result only serves noteOwnBoardKind's once.
bool noteBoardKind(const std::type_info& type, zarvo_board::Kind kind);
// The kind of the nearest noted class among `type` and its bases; Other
// when none is noted.
zarvo_board::Kind boardKindOf(const std::type_info& type);

// For the constructors of `Class`: notes its kind at the first construction,
// before any object of it can be waited on; later ones cost a test.
template <typename Class>
void noteOwnBoardKind(zarvo_board::Kind kind) {
    static const bool noted = noteBoardKind(typeid(Class), kind);
    (void)noted;
}

}  // namespace zarvo_internal
