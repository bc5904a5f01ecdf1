// Values whose compact JSON text json-c wrote once and writes again by copying: parts of a
// request that do not change between requests (the history's entries, the catalogue).
#pragma once

#include <string_view>

#include "util/owners.hpp"

namespace kivo {

// A value that json-c's serialiser writes as json-c's compact text of value, whatever flags it
// is given: the text is made now, and value keeps no copy of it. None without memory. The
// result is only ever serialised (it is no JSON value one may read or change), and only in
// json-c's compact form.
Json written_compact(json_object* value) noexcept;

}  // namespace kivo
