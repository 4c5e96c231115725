// The command line of zarvo-locks, the same on every back end.
#pragma once

#include <string>
#include <vector>

struct Arguments {
    bool json = false;
    bool clear = false;
    bool waits = false;
    // Names, or with --waits process ids; after "--" every word is one.
    std::vector<std::string> words;
};

// Reads the command line into `arguments`: -1 when the program goes on, else
// its exit status, 0 after printing `help` for --help, 2 after a note on an
// unknown option.
int readArguments(int argc, char** argv, const char* help, Arguments& arguments);
