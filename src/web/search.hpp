// The search routines in C++ terms, shared by the exported routines and the search tools.
#pragma once

#include <string_view>

#include "util/owners.hpp"

namespace kivo {

// Which service a search goes to and which parameters follow the query.
enum class SearchKind { news, general, engine };

// True when text is a JSON object whose "results" array has a first element that is not null.
bool is_accepted_reply(const char* text);

struct SearchOutcome {
    CText reply;                  // the first accepted reply text as received; none otherwise
    bool refused_scheme = false;  // the service's URL is neither http nor https
};

// Up to three GETs of the kind's URL for query, each with the web tools' limits; no reply
// after three failed attempts, at once when the URL's protocol is refused, or without memory.
SearchOutcome run_search(SearchKind kind, const char* query);

}  // namespace kivo
