#include "support/child_process.h"

#include <zarvo/zarvo.h>

#ifdef _WIN32

namespace zarvo_test {

struct ChildProcess::Platform {
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;   // our end of the child's standard input
    HANDLE output = nullptr;  // our end of the child's standard output
    bool running = false;
};

namespace {

std::string programFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path, length);
    return text.substr(0, text.find_last_of("\\/") + 1);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& childName, const std::vector<std::string>& arguments)
    : ChildProcess(Program{"zarvo_child_" + childName}, arguments) {}

ChildProcess::ChildProcess(const Program& started, const std::vector<std::string>& arguments)
    : platform(new Platform) {
    std::string program = programFolder() + started.name + ".exe";
    std::string commandLine = "\"" + program + "\"";
    for (const std::string& argument : arguments) commandLine += " \"" + argument + "\"";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    if (!CreatePipe(&childInput, &platform->input, &inherit, 0)) return;
    if (!CreatePipe(&platform->output, &childOutput, &inherit, 0)) {
        CloseHandle(childInput);
        return;
    }
    SetHandleInformation(platform->input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(platform->output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = started.errorsToOutput ? childOutput : GetStdHandle(STD_ERROR_HANDLE);
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    platform->running = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                       &startup, &platform->process) != FALSE;
    CloseHandle(childInput);
    CloseHandle(childOutput);
}

ChildProcess::~ChildProcess() {
    if (platform->running) {
        kill();
        wait();
    }
    if (platform->process.hProcess) CloseHandle(platform->process.hProcess);
    if (platform->process.hThread) CloseHandle(platform->process.hThread);
    if (platform->input) CloseHandle(platform->input);
    if (platform->output) CloseHandle(platform->output);
}

bool ChildProcess::started() const { return platform->running; }

std::string ChildProcess::readLine() {
    std::string line;
    char byte = 0;
    DWORD read = 0;
    while (ReadFile(platform->output, &byte, 1, &read, nullptr) && read == 1) {
        if (byte == '\n') break;
        if (byte != '\r') line += byte;
    }
    return line;
}

std::string ChildProcess::readAll() {
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(platform->output, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    // The text stream's line ends, as readLine() drops them.
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

void ChildProcess::writeLine(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(platform->input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::kill() {
    if (platform->running) TerminateProcess(platform->process.hProcess, 255);
}

int ChildProcess::wait() {
    if (!platform->running) return -1;
    WaitForSingleObject(platform->process.hProcess, INFINITE);
    platform->running = false;
    DWORD code = 0;
    if (!GetExitCodeProcess(platform->process.hProcess, &code) || code == 255) return -1;
    return static_cast<int>(code);
}

}  // namespace zarvo_test

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

extern char** environ;

namespace zarvo_test {

struct ChildProcess::Platform {
    pid_t pid = -1;
    int input = -1;   // our end of the child's standard input
    int output = -1;  // our end of the child's standard output
};

namespace {

std::string programFolder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return "./";
    std::string text(path, static_cast<size_t>(length));
    return text.substr(0, text.find_last_of('/') + 1);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& childName, const std::vector<std::string>& arguments)
    : ChildProcess(Program{"zarvo_child_" + childName}, arguments) {}

ChildProcess::ChildProcess(const Program& started, const std::vector<std::string>& arguments)
    : platform(new Platform) {
    std::string program = programFolder() + started.name;
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    if (started.errorsToOutput) posix_spawn_file_actions_adddup2(&actions, fromChild[1], 2);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) platform->pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    platform->input = toChild[1];
    platform->output = fromChild[0];
}

ChildProcess::~ChildProcess() {
    if (platform->pid > 0) {
        kill();
        wait();
    }
    if (platform->input >= 0) close(platform->input);
    if (platform->output >= 0) close(platform->output);
}

bool ChildProcess::started() const { return platform->pid > 0; }

std::string ChildProcess::readLine() {
    std::string line;
    char byte = 0;
    while (read(platform->output, &byte, 1) == 1) {
        if (byte == '\n') break;
        line += byte;
    }
    return line;
}

std::string ChildProcess::readAll() {
    std::string text;
    char buffer[4096];
    for (ssize_t length; (length = read(platform->output, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(length));
    return text;
}

void ChildProcess::writeLine(const std::string& line) {
    std::string text = line + "\n";
    ssize_t written = write(platform->input, text.data(), text.size());
    (void)written;
}

void ChildProcess::kill() {
    if (platform->pid > 0) ::kill(platform->pid, SIGKILL);
}

int ChildProcess::wait() {
    if (platform->pid <= 0) return -1;
    int status = 0;
    pid_t pid = platform->pid;
    platform->pid = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace zarvo_test

#endif

namespace zarvo_test {

ProgramRun runProgram(const std::string& name, const std::vector<std::string>& arguments, bool errors) {
    ProgramRun run;
    ChildProcess program(ChildProcess::Program{name, errors}, arguments);
    if (!program.started()) return run;
    run.out = program.readAll();
    run.status = program.wait();
    return run;
}

}  // namespace zarvo_test
