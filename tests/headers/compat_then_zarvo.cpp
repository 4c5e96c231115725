// A client with its own compatibility header, included before zarvo's.
#define ZARVO_NO_WIN32_NAMES
#include "own_compat.h"
#include <zarvo/zarvo.h>

int compatThenZarvo() {
    OrvMutex mutex(OrvString("compat"));
    BOOL done = FALSE;
    DWORD pause = 10;
    Sleep(static_cast<int>(pause));
    zarvo::Dword timeout = 0;
    if (mutex.lock(timeout) == zarvo::WaitResult::Timeout) done = TRUE;
    AppError error = AppError::ERROR_SUCCESS;
    return done + (error == AppError::WAIT_TIMEOUT ? 1 : 0);
}
