// Names the code at a wait's site in another process of the user: the
// function and its source file and line where the module's debug
// information tells them (elfutils' libdw, when the tool is built with it),
// else the module and the offset in it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CodeSites {
public:
    CodeSites();
    ~CodeSites();
    CodeSites(const CodeSites&) = delete;
    CodeSites& operator=(const CodeSites&) = delete;

    // `address` is a return address: the call before it is named. "" when
    // nothing is known of it.
    std::string describe(int32_t pid, uint64_t address);

private:
    struct Process;
    std::map<int32_t, std::unique_ptr<Process>> processes;
};
