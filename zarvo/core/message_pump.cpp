#include <zarvo/core/internal/message_pump.h>
#include <zarvo/time/date_time.h>

#include <cstring>

namespace zarvo_internal {

LONGLONG currentFileTime() { return OrvDateTime().getFileTimeInt64(); }

int pumpMessages(int milliseconds, WPARAM* quitCode) {
    const LONGLONG deadline = currentFileTime() + static_cast<LONGLONG>(milliseconds) * 10000;
    for (;;) {
        MSG message;
        std::memset(&message, 0, sizeof message);
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                if (quitCode) *quitCode = message.wParam;
                return 1;
            }
            TranslateMessage(&message);
            DispatchMessageA(&message);
            continue;
        }
        // The deadline counts only while the queue is empty: a steady stream
        // of messages keeps the pump dispatching past it.
        if (currentFileTime() >= deadline) return 0;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, kMessageWakeMask);
    }
}

}  // namespace zarvo_internal
