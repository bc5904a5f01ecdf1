// The local date and time as the listings and the source index show them.
#pragma once

#include <cstddef>
#include <ctime>

namespace kivo {

inline constexpr const char* kLocalTimeFormat = "%Y-%m-%d %H:%M:%S";
// Room for one formatted time and its NUL.
inline constexpr size_t kLocalTimeSize = 20;

// moment in local time, empty when it cannot be shown in the field. Uses localtime_r, which
// does not look at the time zone again by itself: callers run tzset() once before a walk
// (localtime() would stat the zone file on every call).
void format_local_time(time_t moment, char (&field)[kLocalTimeSize]) noexcept;

}  // namespace kivo
