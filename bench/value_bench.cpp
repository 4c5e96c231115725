// Single-thread costs of the library's non-waiting operations: reading a
// semaphore's count, taking the current time and rendering the short local
// text. Peers: what a user would write instead with the standard library,
// and the Win32 calls that the library's operation makes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

void countZarvo(benchmark::State& state) {
    OrvSemaphore semaphore(3, 10);
    for (auto _ : state) {
        int count = semaphore.getCount();
        benchmark::DoNotOptimize(count);
    }
}

// A count kept beside a standard mutex and read under it.
void countStd(benchmark::State& state) {
    std::mutex mutex;
    int value = 3;
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(mutex);
        int count = value;
        benchmark::DoNotOptimize(count);
    }
}

// The calls that reading the count makes: the count mutex (an unbounded
// wait, made as a wait of one ten-minute slice) around a unit taken without
// waiting and given back.
constexpr DWORD kSliceMilliseconds = 10 * 60 * 1000;

void countWin32(benchmark::State& state) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 3, 10, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    for (auto _ : state) {
        WaitForSingleObject(mutex, kSliceMilliseconds);
        LONG previous = 0;
        if (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ReleaseSemaphore(semaphore, 1, &previous);
        ReleaseMutex(mutex);
        benchmark::DoNotOptimize(previous);
    }
    CloseHandle(mutex);
    CloseHandle(semaphore);
}

void nowZarvo(benchmark::State& state) {
    for (auto _ : state) {
        OrvDateTime now;
        LONGLONG value = now.getFileTimeInt64();
        benchmark::DoNotOptimize(value);
    }
}

void nowStd(benchmark::State& state) {
    for (auto _ : state) {
        auto now = std::chrono::system_clock::now();
        benchmark::DoNotOptimize(now);
    }
}

void nowWin32(benchmark::State& state) {
    for (auto _ : state) {
        SYSTEMTIME system;
        FILETIME file;
        GetSystemTime(&system);
        SystemTimeToFileTime(&system, &file);
        benchmark::DoNotOptimize(file);
    }
}

void textZarvo(benchmark::State& state) {
    OrvDateTime now;
    for (auto _ : state) {
        OrvString text = now.getShortLocalString();
        benchmark::DoNotOptimize(text);
    }
}

// The locale's date and time of day through the C library; the benchmark
// runs on one thread, so std::localtime's shared buffer is safe here.
void textStd(benchmark::State& state) {
    std::time_t now = std::time(nullptr);
    for (auto _ : state) {
        char buffer[128];
        std::size_t length = 0;
        if (const std::tm* local = std::localtime(&now)) length = std::strftime(buffer, sizeof buffer, "%x %X", local);
        std::string text(buffer, length);
        benchmark::DoNotOptimize(text);
    }
}

// The calls that the short local text makes: local components, the size
// queries of the date and the time of day, then a formatting call for each,
// into a string that is allocated once.
void textWin32(benchmark::State& state) {
    SYSTEMTIME system;
    FILETIME utc;
    GetSystemTime(&system);
    SystemTimeToFileTime(&system, &utc);
    for (auto _ : state) {
        FILETIME local;
        SYSTEMTIME parts;
        FileTimeToLocalFileTime(&utc, &local);
        FileTimeToSystemTime(&local, &parts);
        char date[80];
        char timeText[80];
        int dateSize = GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &parts, nullptr, nullptr, 0);
        int timeSize = GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &parts, nullptr, nullptr, 0);
        bool hasDate = dateSize > 0 && dateSize <= 80;
        bool hasTime = timeSize > 0 && timeSize <= 80;
        std::string text;
        text.reserve(static_cast<std::size_t>((hasDate ? dateSize : 0) + (hasTime ? timeSize : 0)));
        if (hasDate && GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &parts, nullptr, date, dateSize) > 0)
            text.append(date);
        if (hasDate) text.append(" ");
        if (hasTime && GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &parts, nullptr, timeText, timeSize) > 0)
            text.append(timeText);
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

BENCHMARK(countZarvo)->Name("semaphore_get_count/zarvo");
BENCHMARK(countStd)->Name("semaphore_get_count/std");
BENCHMARK(countWin32)->Name("semaphore_get_count/win32");
BENCHMARK(nowZarvo)->Name("date_time_now/zarvo");
BENCHMARK(nowStd)->Name("date_time_now/std");
BENCHMARK(nowWin32)->Name("date_time_now/win32");
BENCHMARK(textZarvo)->Name("short_local_string/zarvo");
BENCHMARK(textStd)->Name("short_local_string/std");
BENCHMARK(textWin32)->Name("short_local_string/win32");

BENCHMARK_MAIN();
