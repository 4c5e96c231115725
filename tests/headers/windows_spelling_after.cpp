// A client whose own header, included after zarvo's, defines constants as
// Windows' headers spell them: each definition repeats zarvo's, so none is
// a redefinition.
#include <zarvo/zarvo.h>

#define INFINITE 0xFFFFFFFF
#define TRUE 1
#define FALSE 0
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define ERROR_SUCCESS 0L
#define ERROR_ALREADY_EXISTS 183L
#define MAXIMUM_WAIT_OBJECTS 64

int windowsSpellingAfter() { return OrvMutex().lock(0) == zarvo::WaitResult::Object0 ? TRUE : FALSE; }
