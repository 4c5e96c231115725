// Time stamps with OrvDateTime: the current time, Unix time both ways,
// calendar components, shifting and comparing, and the texts in the user's
// locale (short and long, local and GMT).
#include <zarvo/zarvo.h>

#include <cstdio>

int main() {
    const OrvDateTime started;  // now, to the millisecond
    std::printf("now:          %s (%03d ms), Unix time %ld\n", static_cast<const char*>(started.getShortLocalString()),
                started.getMillis(), static_cast<long>(started.getUnixTime()));
    std::printf("in words:     %s\n", static_cast<const char*>(started.getLongLocalString()));
    std::printf("GMT date:     %s / %s\n", static_cast<const char*>(started.getShortGMTString()),
                static_cast<const char*>(started.getLongGMTString()));

    // A fixed instant from its UTC components, and the same from Unix time.
    const OrvDateTime landing(1, 1969, 7, 20, 20, 17, 40, 0);
    const OrvDateTime fromUnix(static_cast<LONG>(-14182940));
    std::printf("landing:      %04d-%02d-%02d %02d:%02d:%02d UTC, weekday %d (1 is Sunday), Unix time %ld\n",
                landing.getGMTYear(), landing.getGMTMonth(), landing.getGMTDay(), landing.getGMTHour(),
                landing.getGMTMinute(), landing.getGMTSecond(), landing.getGMTDayOfWeek(),
                static_cast<long>(landing.getUnixTime()));

    // Shifts are in seconds; the difference of two stamps is in seconds too.
    const OrvDateTime deadline = started + 90;
    const double ahead = deadline - started;
    std::printf("deadline:     %s, %.0f s ahead, later: %d\n", static_cast<const char*>(deadline.getShortLocalString()),
                ahead, deadline > started);

    // Components that the calendar refuses give InvalidDateTime.
    const OrvDateTime noSuchDay(1, 2023, 13, 1, 0, 0, 0, 0);
    std::printf("month 13:     %s\n", noSuchDay == OrvDateTime::InvalidDateTime ? "invalid" : "valid?");

    const bool ok = landing == fromUnix && landing.getGMTDayOfWeek() == 1 && ahead == 90.0 &&
                    deadline > started && noSuchDay == OrvDateTime::InvalidDateTime &&
                    OrvDateTime(static_cast<LONG>(0)) == OrvDateTime::UnixEpochDateTime;
    return ok ? 0 : 1;
}
