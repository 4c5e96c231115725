// Internal to the library: the message pump behind OrvThread::dispatchMessages
// and the clock that the pump and the message-pumping waits measure their
// budgets with.
#pragma once

#include <zarvo/platform/platform.h>

namespace zarvo_internal {

// Every kind of input that a window-owning thread answers to: what the pump
// and the message-pumping waits wake for (0xFF).
constexpr DWORD kMessageWakeMask = QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT |
                                   QS_SENDMESSAGE | QS_HOTKEY;

// The current time as a signed count of 100-nanosecond units since 1601 UTC.
LONGLONG currentFileTime();

// OrvThread::dispatchMessages(milliseconds). When a WM_QUIT is taken and
// quitCode is not null, the quit's exit code (its wParam) is stored there, so
// that a caller which must not swallow the quit can post it again.
int pumpMessages(int milliseconds, WPARAM* quitCode);

}  // namespace zarvo_internal
