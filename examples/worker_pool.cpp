// A pool of workers sharing one job queue. The queue is guarded by a critical
// section; an OrvCondition tied to that section lets idle workers sleep until
// a job arrives, and wakes them all when the queue closes.
//
// Each worker is an OrvSynchronizedThread: its runBody() takes one job per
// step and returns 0 (ending its loop) once the queue is closed and empty.
#include <zarvo/zarvo.h>

#include <cstdio>
#include <deque>

class JobQueue {
public:
    JobQueue() : lock(OrvString("jobs")), jobsReady(lock) {}

    void push(int job) {
        {
            OrvGuard guard(lock);
            jobs.push_back(job);
        }
        jobsReady.signal();
    }

    // No more jobs: every worker that waits wakes up, finds the queue empty
    // and closed, and ends.
    void close() {
        {
            OrvGuard guard(lock);
            closed = true;
        }
        jobsReady.signalAll();
    }

    // Takes the next job into `job`: false once the queue is closed and empty.
    bool pop(int& job) {
        OrvGuard guard(lock);
        // wait() gives the section up while it sleeps and takes it back before
        // it returns, so the queue is always examined under the lock.
        while (jobs.empty() && !closed) jobsReady.wait(INFINITE);
        if (jobs.empty()) return false;
        job = jobs.front();
        jobs.pop_front();
        return true;
    }

private:
    OrvCriticalSection lock;
    OrvCondition jobsReady;
    std::deque<int> jobs;
    bool closed = false;
};

class Worker : public OrvSynchronizedThread {
public:
    Worker(JobQueue& jobs, const OrvString& name) : OrvSynchronizedThread(name), queue(jobs) {}
    // runBody() uses this class's members: stop and wait for the thread here,
    // before they are gone.
    ~Worker() override {
        stop();
        waitThread(INFINITE);
    }

    long long total() const { return sum; }
    int count() const { return done; }

protected:
    int runBody() override {
        int job = 0;
        if (!queue.pop(job)) return 0;
        sum += static_cast<long long>(job) * job;
        ++done;
        return 1;
    }

private:
    JobQueue& queue;
    long long sum = 0;
    int done = 0;
};

int main() {
    constexpr int kWorkers = 4;
    constexpr int kJobs = 1000;

    JobQueue queue;
    Worker first(queue, OrvString("worker1")), second(queue, OrvString("worker2")),
        third(queue, OrvString("worker3")), fourth(queue, OrvString("worker4"));
    Worker* workers[kWorkers] = {&first, &second, &third, &fourth};
    for (Worker* worker : workers) {
        if (worker->start() != 0) {
            std::printf("a worker could not be started\n");
            return 1;
        }
    }

    long long expected = 0;
    for (int job = 1; job <= kJobs; ++job) {
        queue.push(job);
        expected += static_cast<long long>(job) * job;
    }
    queue.close();

    // Wait for all of them at once; each ends when the queue runs dry.
    OrvThread* threads[kWorkers] = {&first, &second, &third, &fourth};
    OrvThread::waitThreads(threads, kWorkers, 1, INFINITE);

    long long total = 0;
    int jobsDone = 0;
    for (Worker* worker : workers) {
        std::printf("%s did %d jobs\n", static_cast<const char*>(worker->getName()), worker->count());
        total += worker->total();
        jobsDone += worker->count();
    }
    std::printf("%d jobs done, sum of squares %lld (expected %lld)\n", jobsDone, total, expected);
    return jobsDone == kJobs && total == expected ? 0 : 1;
}
