// The listing of zarvo-locks, one row per named object, as text and as JSON:
// the same on every back end, which fills the rows from where its names
// live (the shared-memory segments on Linux, the kernel on Windows).
#pragma once

#include <string>
#include <vector>

struct ListedObject {
    std::string name;
    const char* kind = "?";       // "mutex", "event", "semaphore"
    const char* state = nullptr;  // "free", "owned", "busy"; null: not known
    bool ownerKnown = false;
    long ownerPid = 0;
    long ownerTid = 0;
    bool countKnown = false;
    long count = 0;
    bool abandonedKnown = false;
    bool abandoned = false;
    bool holdersKnown = false;
    long holders = 0;
};

void printListing(const std::vector<ListedObject>& objects);
void printListingJson(const std::vector<ListedObject>& objects);
