#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "support/parking.h"
#include "support/polling.h"

// Reads the inner state of a section under its own reader lock.
class OrvReadWriteSectionTestPeer {
public:
    static int readers(OrvReadWriteSection& s) {
        s.readerSection.enterSection();
        const int count = s.readerCount;
        s.readerSection.leaveSection();
        return count;
    }
    // The manual-reset event: a zero wait reads it without changing it.
    static bool noReaderSignalled(OrvReadWriteSection& s) { return s.readerDoneEvent.lock(0) == 0; }
    static const OrvString& readerSectionName(OrvReadWriteSection& s) { return s.readerSection.getName(); }
    static const OrvString& readerDoneEventName(OrvReadWriteSection& s) { return s.readerDoneEvent.getName(); }
};

namespace {

using zarvo_test::eventually;
using zarvo_test::letOthersRun;

using Peer = OrvReadWriteSectionTestPeer;
using namespace std::chrono_literals;

// Whether another thread holds the writer lock, asked without entering the
// section: a zero wait on the writer mutex's own handle.
bool writerLockHeldElsewhere(OrvReadWriteSection& s) {
    OrvSyncObject* objects[] = {&s};
    const int result = OrvSyncObject::lockMultiple(objects, 1, 0, 0);
    if (result == 0) s.OrvCriticalSection::leaveSection();
    return result == static_cast<int>(WAIT_TIMEOUT);
}

bool writerLockHeldElsewhereFrom(OrvReadWriteSection& s, bool fromAnotherThread) {
    if (!fromAnotherThread) return writerLockHeldElsewhere(s);
    bool held = false;
    std::thread([&] { held = writerLockHeldElsewhere(s); }).join();
    return held;
}

bool isFree(OrvReadWriteSection& s) {
    return Peer::readers(s) == 0 && Peer::noReaderSignalled(s) && !writerLockHeldElsewhere(s);
}

// A thread that enters for writing, holds the section until it is let go, and
// records each step.
struct Writer {
    explicit Writer(OrvReadWriteSection& s)
        : thread([this, &s] {
              arrival.arrive();
              s.enterSectionWrite();
              inside = true;
              while (!mayLeave) std::this_thread::sleep_for(1ms);
              leaving = true;
              s.leaveSectionWrite();
          }) {}
    ~Writer() {
        mayLeave = true;
        if (thread.joinable()) thread.join();
    }
    zarvo_test::Sleepers arrival;
    std::atomic<bool> inside{false}, mayLeave{false}, leaving{false};
    std::thread thread;
};

TEST(ReadWriteSection, NamesItsInnerObjectsAfterTheSection) {
    struct Case {
        const char* name;  // null: the default constructor
        const char* prefix;
    };
    for (const Case& c : {Case{nullptr, "ReadWriteSection"}, Case{"catalog", "catalog"}, Case{"", ""}}) {
        SCOPED_TRACE(c.prefix);
        OrvReadWriteSection* s = c.name ? new OrvReadWriteSection(OrvString(c.name)) : new OrvReadWriteSection();
        const std::string prefix(c.prefix);
        EXPECT_EQ(prefix + ".writerSection", static_cast<const char*>(s->getName()));
        EXPECT_EQ(prefix + ".readerSection", static_cast<const char*>(Peer::readerSectionName(*s)));
        EXPECT_EQ(prefix + ".readerDoneEvent", static_cast<const char*>(Peer::readerDoneEventName(*s)));
        EXPECT_TRUE(isFree(*s));
        delete s;
    }
}

TEST(ReadWriteSection, LockAndUnlockEnterAndLeaveForWriting) {
    OrvReadWriteSection s;
    EXPECT_EQ(0, s.lock(0));
    EXPECT_TRUE(writerLockHeldElsewhereFrom(s, true));
    EXPECT_EQ(1, s.unlock());
    EXPECT_FALSE(writerLockHeldElsewhereFrom(s, true));

    // Recursive for the writer: two enters need two leaves.
    s.enterSectionWrite();
    s.wait(0);
    s.leaveSectionWrite();
    EXPECT_TRUE(writerLockHeldElsewhereFrom(s, true));
    EXPECT_EQ(1, s.signal());
    EXPECT_FALSE(writerLockHeldElsewhereFrom(s, true));

    // So a plain guard holds the section for writing.
    {
        OrvGuard guard(s);
        EXPECT_TRUE(writerLockHeldElsewhereFrom(s, true));
        EXPECT_EQ(0, Peer::readers(s));
    }
    EXPECT_TRUE(isFree(s));
}

TEST(ReadWriteSection, LockWithZeroTimeOutWaitsForTheReaders) {
    OrvReadWriteSection s;
    s.enterSectionRead();
    std::atomic<bool> entered{false};
    int lockResult = -2, unlockResult = -2;
    zarvo_test::Sleepers started;
    std::thread writer([&] {
        started.arrive();
        lockResult = s.lock(0);
        entered = true;
        unlockResult = s.unlock();
    });
    ASSERT_TRUE(eventually([&] { return writerLockHeldElsewhere(s); }));
    EXPECT_TRUE(started.allParked(1));  // waiting for the reader
    EXPECT_FALSE(entered);
    s.leaveSectionRead();
    writer.join();
    EXPECT_EQ(0, lockResult);
    EXPECT_EQ(1, unlockResult);
    EXPECT_TRUE(isFree(s));
}

TEST(ReadWriteSection, ReadersShareAndAWriterWaitsForAllOfThem) {
    OrvReadWriteSection s;
    std::atomic<int> inside{0};
    std::atomic<int> mayLeave{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            s.enterSectionRead();
            ++inside;
            while (mayLeave <= i) std::this_thread::sleep_for(1ms);
            s.leaveSectionRead();
        });
    }
    // Both inside at once: an exclusive section would never get here.
    ASSERT_TRUE(eventually([&] { return inside == 2; }));
    EXPECT_EQ(2, Peer::readers(s));
    EXPECT_FALSE(Peer::noReaderSignalled(s));

    Writer writer(s);
    ASSERT_TRUE(eventually([&] { return writerLockHeldElsewhere(s); }));
    mayLeave = 1;
    ASSERT_TRUE(eventually([&] { return Peer::readers(s) == 1; }));
    letOthersRun();
    EXPECT_FALSE(writer.inside);
    mayLeave = 2;
    EXPECT_TRUE(eventually([&] { return writer.inside.load(); }));
    for (auto& t : readers) t.join();
}

TEST(ReadWriteSection, WaitingWriterShutsOutNewReaders) {
    OrvReadWriteSection s;
    s.enterSectionRead();
    Writer writer(s);
    ASSERT_TRUE(eventually([&] { return writerLockHeldElsewhere(s); }));

    std::atomic<bool> lateReaderIn{false};
    zarvo_test::Sleepers late;
    std::thread lateReader([&] {
        late.arrive();
        s.enterSectionRead();
        lateReaderIn = true;
        s.leaveSectionRead();
    });
    EXPECT_TRUE(late.allParked(1));
    EXPECT_FALSE(lateReaderIn);
    EXPECT_FALSE(writer.inside);

    // The old reader leaves without the writer lock, which the writer holds.
    s.leaveSectionRead();
    ASSERT_TRUE(eventually([&] { return writer.inside.load(); }));
    letOthersRun();
    EXPECT_FALSE(lateReaderIn);
    writer.mayLeave = true;
    EXPECT_TRUE(eventually([&] { return lateReaderIn.load(); }));
    lateReader.join();
    EXPECT_TRUE(isFree(s));
}

TEST(ReadWriteSection, ReadHoldMayBeLeftOnAnotherThread) {
    OrvReadWriteSection s;
    std::thread([&] { s.enterSectionRead(); }).join();
    EXPECT_EQ(1, Peer::readers(s));
    s.leaveSectionRead();
    EXPECT_TRUE(isFree(s));

    s.enterSectionRead();
    std::thread([&] { s.leaveSectionRead(); }).join();
    ASSERT_TRUE(isFree(s));
    s.enterSectionWrite();
    s.leaveSectionWrite();
}

TEST(ReadWriteSection, WriterMayReadAndStillHoldsForWriting) {
    OrvReadWriteSection s;
    s.enterSectionWrite();
    s.enterSectionRead();
    EXPECT_EQ(1, Peer::readers(s));
    s.leaveSectionRead();
    EXPECT_EQ(0, Peer::readers(s));
    EXPECT_TRUE(Peer::noReaderSignalled(s));
    EXPECT_TRUE(writerLockHeldElsewhereFrom(s, true));

    // Another reader still waits for the writer.
    std::atomic<bool> readerIn{false};
    zarvo_test::Sleepers started;
    std::thread reader([&] {
        started.arrive();
        s.enterSectionRead();
        readerIn = true;
        s.leaveSectionRead();
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_FALSE(readerIn);
    s.leaveSectionWrite();
    reader.join();
    EXPECT_TRUE(isFree(s));
}

TEST(ReadWriteSection, UnmatchedLeaveReadIsIgnored) {
    OrvReadWriteSection s;
    s.leaveSectionRead();
    s.leaveSectionRead();
    EXPECT_EQ(0, Peer::readers(s));
    EXPECT_TRUE(Peer::noReaderSignalled(s));

    // The section still keeps a writer out while a reader is inside.
    s.enterSectionRead();
    EXPECT_EQ(1, Peer::readers(s));
    EXPECT_FALSE(Peer::noReaderSignalled(s));
    Writer writer(s);
    ASSERT_TRUE(eventually([&] { return writerLockHeldElsewhere(s); }));
    EXPECT_TRUE(writer.arrival.allParked(1));  // waiting for the reader
    EXPECT_FALSE(writer.inside);
    s.leaveSectionRead();
    EXPECT_TRUE(eventually([&] { return writer.inside.load(); }));
}

TEST(ReadGuard, NullSectionOrGuardDoesNothing) {
    OrvReadWriteSection* noSection = nullptr;
    OrvReadGuard* noGuard = nullptr;
    OrvReadGuard guard(noSection);
    EXPECT_EQ(-1, guard.lock());
    EXPECT_EQ(0, guard.unlock());
    OrvReadUnGuard fromSection(noSection);
    OrvReadUnGuard fromGuard(noGuard);
    OrvReadUnGuard fromNullGuard(guard);
    for (OrvReadUnGuard* unGuard : {&fromSection, &fromGuard, &fromNullGuard}) {
        EXPECT_EQ(-1, unGuard->lock());
        EXPECT_EQ(0, unGuard->unlock());
    }
}

TEST(ReadGuard, HoldsForReadingForItsScope) {
    OrvReadWriteSection s;
    {
        OrvReadGuard guard(s);
        EXPECT_EQ(1, Peer::readers(s));
        EXPECT_EQ(1, guard.unlock());
        EXPECT_EQ(0, Peer::readers(s));
        EXPECT_EQ(0, guard.lock());
        EXPECT_EQ(1, Peer::readers(s));
        {
            OrvReadGuard second(&s);
            EXPECT_EQ(2, Peer::readers(s));
        }
        EXPECT_EQ(1, Peer::readers(s));
    }
    EXPECT_TRUE(isFree(s));

    // A read hold has no owner: the guard may end on another thread.
    auto* guard = new OrvReadGuard(s);
    std::thread([guard] { delete guard; }).join();
    EXPECT_TRUE(isFree(s));
}

TEST(ReadGuard, UnGuardLetsAWaitingWriterInAndTakesTheHoldBackAfterIt) {
    OrvReadWriteSection s;
    OrvReadGuard guard(s);
    Writer writer(s);
    ASSERT_TRUE(eventually([&] { return writerLockHeldElsewhere(s); }));
    {
        OrvReadUnGuard unGuard(guard);
        EXPECT_EQ(0, Peer::readers(s));
        ASSERT_TRUE(eventually([&] { return writer.inside.load(); }));
        writer.mayLeave = true;
    }
    // Back in only once the writer had begun to leave.
    EXPECT_TRUE(writer.leaving);
    EXPECT_EQ(1, Peer::readers(s));

    OrvReadUnGuard fromSection(&s);
    EXPECT_EQ(0, Peer::readers(s));
    EXPECT_EQ(0, fromSection.lock());
    EXPECT_EQ(1, fromSection.unlock());
}

TEST(ReadWriteSectionStress, WritersExcludeEveryoneAndReadersSeeWholeUpdates) {
    OrvReadWriteSection s("stress");
    constexpr int kSlots = 8;
    int slots[kSlots] = {};
    std::atomic<int> readersInside{0}, writersInside{0}, faults{0}, writes{0};

    auto write = [&](int value) {
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) ++faults;
        for (int i = 0; i < kSlots; ++i) {
            slots[i] = value;
            if (i == kSlots / 2) std::this_thread::yield();
        }
        ++writes;
        writersInside.fetch_sub(1);
    };
    auto read = [&] {
        readersInside.fetch_add(1);
        if (writersInside.load() != 0) ++faults;
        int first = slots[0];
        for (int i = 1; i < kSlots; ++i)
            if (slots[i] != first) ++faults;
        readersInside.fetch_sub(1);
    };

    constexpr int kWriters = 3, kWrites = 200, kReaders = 6, kReads = 600;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                const int value = w * kWrites + i + 1;
                switch (i % 3) {
                    case 0:
                        s.enterSectionWrite();
                        write(value);
                        s.leaveSectionWrite();
                        break;
                    case 1:
                        s.lock(INFINITE);
                        write(value);
                        // A writer that also reads, without blocking itself.
                        s.enterSectionRead();
                        s.leaveSectionRead();
                        s.unlock();
                        break;
                    default:
                        s.enterSection();
                        s.enterSection();
                        write(value);
                        s.leaveSection();
                        s.leaveSection();
                        break;
                }
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < kReads; ++i) {
                if ((i + r) % 2 == 0) {
                    OrvReadGuard guard(s);
                    read();
                } else {
                    s.enterSectionRead();
                    read();
                    s.leaveSectionRead();
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(kWriters * kWrites, writes.load());
    EXPECT_TRUE(isFree(s));
}

}  // namespace
