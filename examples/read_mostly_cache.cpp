// A cache that many threads read and one thread updates, behind an
// OrvReadWriteSection: readers hold it together through OrvReadGuard, the
// writer alone through OrvGuard (a plain guard holds a read-write section for
// writing).
//
// Every entry stores a value and its double; a reader that ever saw the two
// disagree would have seen half an update.
#include <zarvo/zarvo.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

class PriceCache {
public:
    PriceCache() : section(OrvString("prices")) {}

    // Many readers at once; none of them while an update runs.
    bool find(const std::string& key, long& price, long& twice) const {
        OrvReadGuard guard(section);
        auto entry = entries.find(key);
        if (entry == entries.end()) return false;
        price = entry->second.price;
        twice = entry->second.twice;
        return true;
    }

    void store(const std::string& key, long price) {
        OrvGuard guard(section);
        Entry& entry = entries[key];
        entry.price = price;
        entry.twice = 2 * price;
    }

private:
    struct Entry {
        long price = 0;
        long twice = 0;
    };
    // Locking does not change what the cache holds, so find() is const.
    mutable OrvReadWriteSection section;
    std::map<std::string, Entry> entries;
};

int main() {
    const std::vector<std::string> keys = {"apples", "pears", "plums", "cherries"};
    PriceCache cache;
    for (const std::string& key : keys) cache.store(key, 1);

    std::atomic<bool> updating{true};
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    auto reader = [&] {
        while (updating) {
            for (const std::string& key : keys) {
                long price = 0, twice = 0;
                if (cache.find(key, price, twice)) {
                    ++reads;
                    if (twice != 2 * price) ++torn;
                }
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

    for (long round = 2; round <= 2000; ++round) {
        for (const std::string& key : keys) cache.store(key, round);
    }
    updating = false;
    for (std::thread& thread : readers) thread.join();

    long price = 0, twice = 0;
    cache.find("plums", price, twice);
    std::printf("%ld reads, %ld of them torn; plums now cost %ld\n", reads.load(), torn.load(), price);
    return torn == 0 && price == 2000 ? 0 : 1;
}
