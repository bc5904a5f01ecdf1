// Formatting a moment as local date and time. Keeps nothing between calls.
#include "util/local_time.hpp"

namespace kivo {

void format_local_time(time_t moment, char (&field)[kLocalTimeSize]) noexcept {
    std::tm local{};
    if (!localtime_r(&moment, &local) || std::strftime(field, sizeof field, kLocalTimeFormat, &local) == 0)
        field[0] = '\0';
}

}  // namespace kivo
