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
    // Starts the child found next to the running test program.
    ChildProcess(const std::string& childName, const std::vector<std::string>& arguments);
    // Kills the child if it still runs, and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    // One line of the child's output without its end; "" once output ends.
    std::string readLine();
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

}  // namespace zarvo_test
