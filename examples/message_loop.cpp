// A thread with a message queue (on Windows, the thread that owns a window)
// must keep dispatching its messages while it waits, or its timers stop and
// every thread that sends it a message hangs. dispatchWait is the wait that
// goes on dispatching: here the main thread waits for a worker with it.
//
// The worker cannot finish unless the main thread's queue stays alive: each
// of its steps waits for a tick of a timer that the main thread's queue
// delivers, and on Windows it also sends (SendMessage, which blocks until
// the window has handled it) its progress to a window of the main thread.
// On Linux there are no windows; the thread's queue carries the timer.
#include <zarvo/zarvo.h>

#include <cstdio>

namespace {

OrvEventObject ticked(OrvString("ticked"));
int ticks = 0;

void CALLBACK onTick(HWND, UINT, UINT_PTR, DWORD) {
    ++ticks;
    ticked.signal();
}

#ifdef _WIN32
constexpr UINT kProgress = WM_USER + 1;
int reports = 0;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kProgress) {
        ++reports;
        std::printf("  the window hears: step %d done\n", static_cast<int>(wParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// A message-only window: it has a window procedure and a queue but is never
// shown, so it needs no desktop.
HWND makeWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "ZarvoExampleWindow";
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, "ZarvoExampleWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           windowClass.hInstance, nullptr);
}
#endif

class Worker : public OrvThread {
public:
    static constexpr int kSteps = 5;
#ifdef _WIN32
    HWND window = nullptr;
#endif

protected:
    int run() override {
        for (int step = 1; step <= kSteps; ++step) {
            // A generous bound, so that a queue nobody pumps shows as a
            // failure instead of a hang.
            if (ticked.wait(30000) != static_cast<int>(WAIT_OBJECT_0)) return 1;
#ifdef _WIN32
            SendMessageA(window, kProgress, static_cast<WPARAM>(step), 0);
#else
            std::printf("  step %d done\n", step);
#endif
        }
        return 0;
    }
};

}  // namespace

int main() {
    Worker worker;
#ifdef _WIN32
    worker.window = makeWindow();
    if (!worker.window) {
        std::printf("no window could be made\n");
        return 1;
    }
#endif
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, onTick);
    if (worker.create(0) != 1) {
        std::printf("the worker could not be started\n");
        return 1;
    }

    // A plain wait(60000) here would stop the timer, and on Windows leave the
    // worker stuck in SendMessage: the wait would run out.
    const int result = worker.dispatchWait(60000);
    KillTimer(nullptr, timer);
    DWORD exitCode = 1;
    GetExitCodeThread(worker.getHandle(), &exitCode);

    std::printf("the worker ended (wait result %d, exit code %d) after %d ticks of the main thread's timer\n",
                result, static_cast<int>(exitCode), ticks);
    bool ok = result == static_cast<int>(WAIT_OBJECT_0) && exitCode == 0 && ticks >= Worker::kSteps;
#ifdef _WIN32
    std::printf("the window heard %d of %d reports\n", reports, Worker::kSteps);
    ok = ok && reports == Worker::kSteps;
    DestroyWindow(worker.window);
#endif
    return ok ? 0 : 1;
}
