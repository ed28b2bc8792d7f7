// The submission time text: local date, time with nanoseconds, zone and the monotonic reading.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace quippa {

// The submission time text of now: local "YYYY-MM-DD HH:MM:SS[.fraction] ±hhmm ZONE
// m=+S.nnnnnnnnn", where the fraction is the nanoseconds without trailing zeros (none when zero),
// ZONE the zone's abbreviation (or ±hhmm when it has none) and m= the monotonic time since the
// process started.
std::string submissionTimeText();

// The same text for the wall-clock instant `wall` and a monotonic reading `sinceStart`, in the
// local zone as the system's setting (TZ included) gives it.
std::string formatTimeText(std::timespec wall, std::chrono::nanoseconds sinceStart);

}  // namespace quippa
