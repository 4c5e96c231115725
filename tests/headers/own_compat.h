// A client's own Win32 compatibility header, as ported code often has one:
// its types and constants differ from zarvo's on purpose.
#pragma once

typedef unsigned char BOOL;
typedef unsigned long DWORD;
typedef int HANDLE;
typedef long LONG;
#define TRUE (1)
#define FALSE (0)
#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 (0UL)
extern "C" void Sleep(int milliseconds);

enum class AppError { ERROR_SUCCESS, ERROR_ALREADY_EXISTS, WAIT_TIMEOUT };
