// A thread's system name and the module of a code address, as the kernel
// tells them: the name is /proc's "comm" of the thread, 15 bytes at most,
// and a process's modules are the file mappings in /proc/<pid>/maps.
#include <zarvo/platform/internal/thread_view.h>

#include <zarvo/core/internal/utf8.h>

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zarvo_internal {

void nameCurrentThread(const char* name) {
    if (!name || !*name) return;
    // The kernel keeps 15 bytes and a zero; a character cut in two would
    // show as a byte of no character.
    char kept[16] = {};
    std::memcpy(kept, name, zarvo_utf8::cutLength(name, std::strlen(name), sizeof kept - 1));
    pthread_setname_np(pthread_self(), kept);
}

std::string describeCodeAddress(int32_t pid, uint64_t address) {
    const std::string file = "/proc/" + std::to_string(pid) + "/maps";
    FILE* maps = std::fopen(file.c_str(), "re");
    if (!maps) return std::string();
    std::string found;
    char line[4096 + 128];
    while (found.empty() && std::fgets(line, sizeof line, maps)) {
        uint64_t start = 0, end = 0, offset = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64 " %*s %*s %n", &start, &end, &offset,
                        &pathAt) < 3 ||
            address < start || address >= end) {
            continue;
        }
        std::string path = pathAt > 0 ? line + pathAt : "";
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        // Only a file mapping is a module: the heap, the stack and
        // anonymous memory are none.
        if (path.empty() || path[0] != '/') break;
        char text[64];
        std::snprintf(text, sizeof text, "+0x%" PRIx64, address - start + offset);
        found = path.substr(path.find_last_of('/') + 1) + text;
    }
    std::fclose(maps);
    return found;
}

std::string describeCodeAddressInAnyProcess(int32_t pid, uint64_t address) { return describeCodeAddress(pid, address); }

}  // namespace zarvo_internal
