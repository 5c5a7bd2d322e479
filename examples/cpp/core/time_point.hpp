// The example program's own core/time_point.hpp: a header of the application that shares
// its path with one of orvelin's. orvelin's headers include each other as "orvelin/core/...",
// so they never reach this one, even though this folder comes first on the include path.
#pragma once

namespace example {

// A wall-clock time on the day of the example, 2025-03-14, in UTC.
struct TimePoint {
    int hour = 0;
    int minute = 0;
};

}  // namespace example
