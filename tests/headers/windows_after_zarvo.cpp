// zarvo first, then <windows.h>: the client gets all of <windows.h>, shell and
// multimedia functions included.
#include <zarvo/zarvo.h>
#include <windows.h>

static_assert(sizeof(&ShellExecuteA) != 0, "<windows.h> declares ShellExecuteA");
static_assert(sizeof(&timeGetTime) != 0, "<windows.h> declares timeGetTime");
#ifdef WIN32_LEAN_AND_MEAN
#error "zarvo left WIN32_LEAN_AND_MEAN defined"
#endif
