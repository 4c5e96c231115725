// A child program of the suites (tests/children/<name>.cpp, built next to the
// test programs as zarvo_child_<name>), started with its standard input and
// output on pipes, so that a test can talk to it line by line.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zarvo_test {

class ChildProcess {
public:
    // A program next to the running test program by its own name, without
    // the ".exe" that Windows adds (zarvo-locks, say).
    struct Program {
        std::string name;
        bool errorsToOutput = false;  // its standard error joins its output
    };

    // Starts the child found next to the running test program.
    ChildProcess(const std::string& childName, const std::vector<std::string>& arguments);
    ChildProcess(const Program& program, const std::vector<std::string>& arguments);
    // Kills the child if it still runs, and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    // One line of the child's output without its end; "" once output ends.
    std::string readLine();
    // The rest of the child's output, up to its end.
    std::string readAll();
    void writeLine(const std::string& line);
    // Ends the child at once, as a crash would.
    void kill();
    // Waits for the child to end: its exit code, or -1 when it was killed or
    // could not be waited for.
    int wait();

private:
    struct Platform;
    std::unique_ptr<Platform> platform;
};

// A program run to its end: its exit code (-1 when it could not be run or
// was killed) and its standard output; its standard error too with
// `errors`, else it is the test's.
struct ProgramRun {
    int status = -1;
    std::string out;
};
ProgramRun runProgram(const std::string& name, const std::vector<std::string>& arguments, bool errors = false);

}  // namespace zarvo_test
