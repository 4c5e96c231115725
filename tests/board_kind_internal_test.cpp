// The kind that the wait board shows an object as: the library's classes
// each have theirs, and a client's class shows the kind of the nearest
// library class among its bases.
#include <zarvo/zarvo.h>

#include <zarvo/core/internal/board_kind.h>

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using zarvo_board::Kind;
using zarvo_internal::boardKindOf;

class Worker : public OrvThread {
protected:
    // Gives the class a body so that it can be instantiated; the test never starts the thread, as
    // only the type matters.
    int run() override { return 0; }
};
class Step : public OrvSynchronizedThread {
protected:
    int runBody() override { return 0; }
};
class TableLock : public OrvCriticalSection {};
// Derives straight from OrvSyncObject, with no mutex, event, section, semaphore or thread class
// between, so the expected kind is Other. The using-declaration keeps the base's other unlock
// overloads visible, which the override would hide.
class PlainObject : public OrvSyncObject {
public:
    using OrvSyncObject::unlock;
    int unlock() override { return 1; }
};
struct Tagged {
    virtual ~Tagged() = default;
    int tag = 0;
};
// The library class is not the first base.
class TaggedSemaphore : public Tagged, public OrvSemaphore {
public:
    TaggedSemaphore() : OrvSemaphore(0, 1) {}
};

TEST(BoardKind, EachClassShowsItsOwnKindOrItsNearestLibraryBasesKind) {
    OrvMutex mutex;
    OrvNamedMutex named(OrvString("zarvo-board-kind-test"));
    OrvCriticalSection section;
    OrvReadWriteSection readWrite;
    OrvEventObject event;
    OrvManualEventObject manual;
    OrvSemaphore semaphore(0, 1);
    Worker worker;
    Step step;
    TableLock tableLock;
    PlainObject plain;
    TaggedSemaphore tagged;
    struct Case {
        const char* label;
        // A reference keeps the object's dynamic type, which a copy into the base would slice off.
        // The objects above must outlive the table.
        const OrvSyncObject& object;
        Kind kind;
    };
    const Case cases[] = {
        {"mutex", mutex, Kind::Mutex},
        {"named mutex", named, Kind::NamedMutex},
        {"critical section", section, Kind::CriticalSection},
        {"read-write section", readWrite, Kind::CriticalSection},
        {"event", event, Kind::Event},
        {"manual event", manual, Kind::Event},
        {"semaphore", semaphore, Kind::Semaphore},
        {"thread", worker, Kind::Thread},
        {"synchronized thread", step, Kind::Thread},
        {"client's critical section", tableLock, Kind::CriticalSection},
        {"client's own object", plain, Kind::Other},
        {"semaphore as a second base", tagged, Kind::Semaphore},
    };
    for (const Case& c : cases) {
        // All rows share one assertion, so the label tells which one failed.
        SCOPED_TRACE(c.label);
        // OrvSyncObject is polymorphic, so typeid looks through the reference at run time: the
        // tagged row passes TaggedSemaphore, not OrvSyncObject, and expects Semaphore. The casts
        // let a failure print plain numbers.
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(boardKindOf(typeid(c.object))));
    }
}

}  // namespace
