#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/parking.h"
#include "support/polling.h"

namespace {

using zarvo_test::letOthersRun;

// Records every lock and unlock that reaches it, with distinct results so a
// guard's pass-through shows.
class RecordingObject : public OrvSyncObject {
public:
    using OrvSyncObject::unlock;
    int lock(DWORD timeout) override {
        // Upper case marks an unbounded wait, so an "L" from a guard's constructor also proves
        // that it passed INFINITE.
        trail += timeout == INFINITE ? "L" : "l";
        return 11;
    }
    int unlock() override {
        trail += "U";
        return 22;
    }
    std::string trail;
};

// Tries the object with a zero time-out on a short-lived thread. Only a time-out counts as held: a
// failed wait gives false, as a successful one does.
bool heldByAnotherThread(OrvSyncObject& object) {
    int result = -2;
    std::thread([&] {
        OrvSyncObject* objects[] = {&object};
        result = OrvSyncObject::lockMultiple(objects, 1, 0, 0);
        // Released on the thread that took it, or the probe would itself leave a mutex abandoned.
        if (result == 0) object.unlock();
    }).join();
    return result == static_cast<int>(WAIT_TIMEOUT);
}

TEST(Guard, LocksForItsScopeAndPassesResultsThrough) {
    RecordingObject object;
    {
        OrvGuard guard(object);
        EXPECT_EQ(object.trail, "L");
        EXPECT_EQ(guard.unlock(), 22);
        EXPECT_EQ(guard.lock(), 11);
        EXPECT_EQ(object.trail, "LUL");
    }
    EXPECT_EQ(object.trail, "LULU");
    {
        OrvGuard guard(&object);
        OrvUnGuard unguard(guard);
        EXPECT_EQ(unguard.lock(), 11);
        EXPECT_EQ(unguard.unlock(), 22);
    }
    // The second block adds six letters: guard L, unguard U, the two explicit calls L and U, then
    // the destructors in reverse order, unguard L and guard U.
    EXPECT_EQ(object.trail, "LULU" "LULU" "L" "U");
    object.trail.clear();
    {
        OrvUnGuard byReference(object);
        OrvUnGuard byPointer(&object);
        OrvGuard guard(object);
        OrvUnGuard fromGuardPointer(&guard);
    }
    EXPECT_EQ(object.trail, "UUL" "U" "L" "U" "L" "L");
}

TEST(Guard, NullObjectsDoNothing) {
    OrvGuard guard(static_cast<OrvSyncObject*>(nullptr));
    EXPECT_EQ(guard.lock(), -1);
    EXPECT_EQ(guard.unlock(), 0);
    // The cast picks a constructor, as a bare nullptr would fit both the object pointer and the
    // guard pointer.
    OrvUnGuard unguard(static_cast<OrvSyncObject*>(nullptr));
    EXPECT_EQ(unguard.lock(), -1);
    EXPECT_EQ(unguard.unlock(), 0);
    OrvUnGuard fromNullGuard(static_cast<OrvGuard*>(nullptr));
    EXPECT_EQ(fromNullGuard.lock(), -1);
    EXPECT_EQ(fromNullGuard.unlock(), 0);
    OrvUnGuard fromGuardOfNothing(guard);
    EXPECT_EQ(fromGuardOfNothing.lock(), -1);
}

TEST(Guard, HoldsACriticalSectionUntilTheScopeEnds) {
    OrvCriticalSection section("guarded");
    std::atomic<bool> entered{false};
    zarvo_test::Sleepers started;
    std::thread other;
    {
        OrvGuard guard(section);
        other = std::thread([&] {
            started.arrive();
            section.enterSection();
            entered = true;
            section.leaveSection();
        });
        // Once the thread is parked, a false flag means it is blocked, not merely late.
        EXPECT_TRUE(started.allParked(1));
        EXPECT_FALSE(entered.load());
    }
    // Joined only after the guard's scope, since joining inside it would deadlock.
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(Guard, UnGuardReleasesForItsScopeOnly) {
    OrvCriticalSection section;
    OrvGuard guard(section);
    EXPECT_TRUE(heldByAnotherThread(section));
    {
        OrvUnGuard unguard(guard);
        EXPECT_FALSE(heldByAnotherThread(section));
    }
    EXPECT_TRUE(heldByAnotherThread(section));
    // An extra lock() through the guard raises the count, which the
    // destructor lowers by one only.
    {
        OrvGuard inner(section);
        EXPECT_EQ(inner.lock(), 0);
    }
    EXPECT_TRUE(heldByAnotherThread(section));
    // The count went 1 (outer), 2 (inner), 3 (extra lock), 2 (inner's destructor); this leaves 1.
    section.leaveSection();
    EXPECT_TRUE(heldByAnotherThread(section));  // the outer guard still holds it
}

TEST(Guard, EarlyUnlockOfAMutexLeavesTheDestructorsReleaseHarmless) {
    OrvMutex mutex;
    {
        OrvGuard guard(mutex);
        EXPECT_TRUE(heldByAnotherThread(mutex));
        EXPECT_NE(guard.unlock(), 0);
        EXPECT_FALSE(heldByAnotherThread(mutex));
    }
    EXPECT_FALSE(heldByAnotherThread(mutex));
    EXPECT_EQ(mutex.unlock(), 0);  // nothing was left to release
}

TEST(Guard, GuardOnAnEventWaitsForItAndSetsItAtTheEnd) {
    OrvEventObject event;
    std::atomic<bool> inside{false};
    zarvo_test::Sleepers started;
    std::thread waiter([&] {
        started.arrive();
        OrvGuard guard(event);
        inside = true;
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_FALSE(inside.load());
    event.unlock();
    waiter.join();
    EXPECT_TRUE(inside.load());
    // The guard's destructor set the event again.
    EXPECT_EQ(event.lock(0), 0);
    // The first wait consumed the auto-reset event's signal, so the destructor's set left just
    // one.
    EXPECT_EQ(event.lock(0), static_cast<int>(WAIT_TIMEOUT));
}

}  // namespace
