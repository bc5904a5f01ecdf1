// The search routines in C++ terms, shared by the exported routines and the search tools.
#pragma once

#include <string_view>

#include "util/owners.hpp"

namespace kivo {

// Which service a search goes to and which parameters follow the query.
enum class SearchKind { news, general, engine };

// True when text is a JSON object whose "results" array has a first element that is not null.
bool is_accepted_reply(const char* text);

// Up to three GETs of the kind's URL for query; the first accepted reply text as received, or
// none after three failed attempts (or without memory).
CText run_search(SearchKind kind, const char* query);

}  // namespace kivo
