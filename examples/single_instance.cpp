// One running copy of a program at a time, across processes: an
// OrvNamedMutex is shared by name with every process of the user, so the copy
// that holds it is the one instance, and lock(0) tells a later copy at once
// that it is not.
//
//   single_instance [name]          takes the instance, starts a copy of
//                                   itself that must be refused, lets go, and
//                                   starts another that must find it free
//   single_instance name --taken    exit code 0 when another process holds it
//   single_instance name --free     exit code 0 when nobody holds it
//
// The copies are started directly, not through a shell, so that no name can
// turn into a command.
#include <zarvo/zarvo.h>

#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

// Runs this program again with the name and a flag; true when the copy
// exited with 0.
bool runCopy(const char* name, const char* flag) {
    std::fflush(stdout);
#ifdef _WIN32
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return false;
    // The name and the flag have no quotes or spaces (main checks the name).
    char commandLine[3 * MAX_PATH];
    std::snprintf(commandLine, sizeof commandLine, "\"%s\" %s %s", self, name, flag);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(self, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode == 0;
#else
    char* arguments[] = {const_cast<char*>("single_instance"), const_cast<char*>(name), const_cast<char*>(flag),
                         nullptr};
    pid_t child;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ) != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// Letters, digits, '-', '_' and '.': a name that passes unchanged through a
// command line.
bool plainName(const char* name) {
    const size_t length = std::strlen(name);
    if (length == 0 || length > 100) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "zarvo-example-single-instance";
    if (!plainName(name)) {
        std::printf("the name may hold letters, digits, '-', '_' and '.' only (1 to 100 of them)\n");
        return 2;
    }
    OrvNamedMutex instance{OrvString(name)};

    if (argc > 2) {
        // A copy started by the first: WAIT_TIMEOUT means another process
        // holds the mutex.
        const int result = instance.lock(0);
        const bool taken = result == static_cast<int>(WAIT_TIMEOUT);
        if (!taken) instance.unlock();
        std::printf("  a copy finds \"%s\" %s\n", name, taken ? "taken" : "free");
        return taken == (std::strcmp(argv[2], "--taken") == 0) ? 0 : 1;
    }

    // WAIT_ABANDONED makes this the one instance too: the copy that held the
    // mutex ended without letting go, and its ownership passed to this one.
    const int result = instance.lock(0);
    if (result != static_cast<int>(WAIT_OBJECT_0) && result != static_cast<int>(WAIT_ABANDONED)) {
        std::printf("another instance holds \"%s\"; this one ends\n", name);
        return 2;
    }
    std::printf("this is the one instance of \"%s\"\n", name);

    const bool refused = runCopy(name, "--taken");
    instance.unlock();
    const bool admitted = runCopy(name, "--free");

    std::printf("a second copy was %s while this one ran, and admitted after it let go: %s\n",
                refused ? "refused" : "NOT refused", admitted ? "yes" : "NO");
    return refused && admitted ? 0 : 1;
}
