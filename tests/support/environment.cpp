#include "support/environment.h"

#include <stdlib.h>

namespace zarvo_test {

namespace {

void setValue(const std::string& name, const char* value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
#endif
}

}  // namespace

std::string environmentValue(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value)
    : name_(name), previous_(environmentValue(name)), wasSet_(getenv(name) != nullptr) {
    setValue(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { setValue(name_, wasSet_ ? previous_.c_str() : nullptr); }

bool windowsBackEnd() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::string userLocaleName() {
    static const char* const variables[] = {"LC_ALL", "LC_TIME", "LANG"};
    for (const char* variable : variables) {
        const std::string value = environmentValue(variable);
        if (!value.empty()) return value;
    }
    return "C";
}

}  // namespace zarvo_test
