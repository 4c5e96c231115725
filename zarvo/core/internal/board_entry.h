// A thread's entry on the wait board for the length of one wait that sleeps
// (see wait_board.h): made just before the sleep, cleared as the wait ends.
// Waits that may not sleep make none.
//
// With ZARVO_DEADLOCK_CHECK=1 in the environment (read once), an entry of a
// thread that owns something looks at once for a cycle that its wait
// closes; the wait then first sleeps for a short while, and a cycle that is
// still there afterwards is written to the graph file beside the deadlock
// log, with a note on standard error the first time that names the file.
#pragma once

#include <zarvo/core/internal/wait_board.h>
#include <zarvo/core/sync_object.h>

class OrvBoardEntry {
public:
    OrvBoardEntry(OrvSyncObject* const objects[], int count, zarvo_board::WaitType type,
                  zarvo_board::WaitSite site);
    ~OrvBoardEntry();
    OrvBoardEntry(const OrvBoardEntry&) = delete;
    OrvBoardEntry& operator=(const OrvBoardEntry&) = delete;

    // How long the wait should first sleep before confirmCycle(): 0 when no
    // cycle is suspected.
    DWORD suspectedCycleSliceMs() const { return suspected ? kConfirmMs : 0; }
    // After the short sleep of a suspected cycle: writes the graph when the
    // cycle still stands.
    void confirmCycle();
    // After a slice of the watched wait ran out: writes the graph when this
    // thread is in a cycle that two readings agree on.
    void checkAfterSlice();

    static constexpr DWORD kConfirmMs = 200;

private:
    bool published = false;
    bool suspected = false;
    zarvo_board::Reading suspicion;
};
