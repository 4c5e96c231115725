#include "support/wine_departure.h"

#include "support/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <iostream>

namespace zarvo_test {

void wineDeparture(const char* departure, const std::function<void()>& checks) {
    if (!runningUnderWine()) {
        checks();
        return;
    }
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        checks();
    }
    int failures = 0;
    for (int i = 0; i < results.size(); ++i) {
        const testing::TestPartResult& result = results.GetTestPartResult(i);
        if (!result.failed()) continue;
        if (failures++ == 0) {
            std::cout << "known Wine departure (" << departure << "), as expected:\n"
                      << (result.file_name() ? result.file_name() : "?") << ":" << result.line_number() << ": "
                      << result.message() << "\n";
        }
    }
    if (failures == 0) {
        ADD_FAILURE() << "Wine now behaves as Windows here (" << departure
                      << "): make these ordinary checks";
    } else {
        testing::Test::RecordProperty("wine_departure", departure);
    }
}

}  // namespace zarvo_test
