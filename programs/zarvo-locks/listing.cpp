// The listing's two forms (listing.h).
#include "listing.h"

#include <zarvo/core/internal/wait_report.h>

#include <cstdio>
#include <string>

namespace {

// Prints the rows that a back end has gathered, as a table with fixed column widths or as a JSON
// array, both on standard output. A value whose known flag is false becomes a placeholder, a dash
// in the table and null in JSON, so a 0 that is shown is a real zero. Rows come out in the order
// of the vector, so any sorting is the caller's work.
std::string number(bool known, long value) { return known ? std::to_string(value) : "-"; }

using zarvo_board::jsonString;

std::string jsonNumber(bool known, long value) { return known ? std::to_string(value) : "null"; }

}  // namespace

void printListing(const std::vector<ListedObject>& objects) {
    std::printf("%-9s %-5s %9s %9s %5s %-9s %7s  %s\n", "KIND", "STATE", "OWNER-PID", "OWNER-TID", "COUNT",
                "ABANDONED", "HOLDERS", "NAME");
    for (const ListedObject& o : objects) {
        std::printf("%-9s %-5s %9s %9s %5s %-9s %7s  %s\n", o.kind, o.state ? o.state : "-",
                    number(o.ownerKnown, o.ownerPid).c_str(), number(o.ownerKnown, o.ownerTid).c_str(),
                    number(o.countKnown, o.count).c_str(), o.abandonedKnown ? (o.abandoned ? "yes" : "no") : "-",
                    number(o.holdersKnown, o.holders).c_str(), zarvo_board::textSafe(o.name).c_str());
    }
}

void printListingJson(const std::vector<ListedObject>& objects) {
    std::printf("[");
    for (size_t i = 0; i < objects.size(); ++i) {
        const ListedObject& o = objects[i];
        // The temporary strings in the arguments live until the call ends, so their c_str()
        // pointers stay valid while it prints.
        std::printf(
            "%s\n  {\"name\": %s, \"kind\": \"%s\", \"state\": %s, \"ownerPid\": %s, \"ownerTid\": %s, "
            "\"count\": %s, \"abandoned\": %s, \"holders\": %s}",
            i ? "," : "", jsonString(o.name).c_str(), o.kind,
            o.state ? (std::string("\"") + o.state + "\"").c_str() : "null",
            jsonNumber(o.ownerKnown, o.ownerPid).c_str(), jsonNumber(o.ownerKnown, o.ownerTid).c_str(),
            jsonNumber(o.countKnown, o.count).c_str(), o.abandonedKnown ? (o.abandoned ? "true" : "false") : "null",
            jsonNumber(o.holdersKnown, o.holders).c_str());
    }
    // An empty vector gives "[]" on one line; otherwise the last row's line is ended first.
    std::printf("%s]\n", objects.empty() ? "" : "\n");
}
