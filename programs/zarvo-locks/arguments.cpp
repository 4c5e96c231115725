// The command line of zarvo-locks (arguments.h).
#include "arguments.h"

#include <cstdio>

int readArguments(int argc, char** argv, const char* help, Arguments& arguments) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Arguments are judged in order, so the first --help or unknown option decides: `--bogus
        // --help` returns 2 without printing the help.
        if (!optionsEnded && argument == "--help") {
            std::fputs(help, stdout);
            return 0;
        }
        if (!optionsEnded && argument == "--json") {
            arguments.json = true;
        } else if (!optionsEnded && argument == "--clear") {
            arguments.clear = true;
        } else if (!optionsEnded && argument == "--waits") {
            arguments.waits = true;
        } else if (!optionsEnded && argument == "--") {
            // This marker is not stored, but a second one is: `-- --json --` leaves the words
            // "--json" and "--".
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            std::fprintf(stderr, "zarvo-locks: unknown option %s (see --help)\n", argument.c_str());
            return 2;
        } else {
            // A lone "-" also lands here, since an option needs a second character.
            arguments.words.push_back(argument);
        }
    }
    return -1;
}
