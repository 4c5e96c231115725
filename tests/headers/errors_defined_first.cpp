// A client whose own header, included before zarvo's, defines Win32 error
// codes as plain numbers: zarvo's definitions are guarded and leave the
// client's as they stand (a redefinition inside zarvo's header would draw no
// warning there, so the spelling is what shows it).
#define ERROR_INVALID_HANDLE 6
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_ACCESS_DENIED 5
#define PROCESSOR_ARCHITECTURE_AMD64 9
#include <zarvo/zarvo.h>

#define SPELLING(name) SPELLING_OF(name)
#define SPELLING_OF(text) #text
static_assert(sizeof(SPELLING(ERROR_INVALID_HANDLE)) == sizeof("6"), "the client's ERROR_INVALID_HANDLE stands");
static_assert(sizeof(SPELLING(ERROR_MOD_NOT_FOUND)) == sizeof("126"), "the client's ERROR_MOD_NOT_FOUND stands");
static_assert(sizeof(SPELLING(ERROR_PROC_NOT_FOUND)) == sizeof("127"), "the client's ERROR_PROC_NOT_FOUND stands");
static_assert(sizeof(SPELLING(ERROR_ACCESS_DENIED)) == sizeof("5"), "the client's ERROR_ACCESS_DENIED stands");

int errorsDefinedFirst() { return GetProcAddress(GetModuleHandleA("kernel32"), "Sleep") ? 0 : ERROR_PROC_NOT_FOUND; }
