// A mutex whose last handle is closed while a thread owns it goes with the
// handle, as on Windows. The layer's list of what a thread owns shows
// whether it went.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include "support/layer_queries.h"

namespace {

using zarvo_test::ownedObjects;

// The owner's close of the last handle frees the mutex at once, however
// often the owner holds it: nothing of it is left on the owner's list, where
// an orphan would wait until the owner next takes an object.
TEST(OwnedObjects, TheOwnersLastCloseFreesTheMutexAtOnce) {
    if (!zarvo_test::canCountOwnedObjects()) GTEST_SKIP() << "the layer keeps no count of owned objects here";
    struct Case {
        const char* label;
        bool createdOwned;
        int takes;  // waits that take it after its creation
    };
    const Case cases[] = {{"taken once", false, 1}, {"taken twice", false, 2}, {"created owned", true, 0},
                          {"created owned, taken again", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0u, ownedObjects());
        HANDLE mutex = CreateMutexA(nullptr, c.createdOwned ? TRUE : FALSE, nullptr);
        ASSERT_NE(nullptr, mutex);
        for (int i = 0; i < c.takes; ++i) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        EXPECT_EQ(1u, ownedObjects());
        EXPECT_TRUE(CloseHandle(mutex));
        // Refused; and the owner's handle cache lets go of the object, the
        // last reference it had kept.
        EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(mutex, 0));
        EXPECT_EQ(0u, ownedObjects());
    }
}

}  // namespace
