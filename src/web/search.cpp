// The search routines: build the request URL for the news, general or engine search, try up to
// three times and hand back the first reply that holds a result, exactly as the service sent it.
// Keeps nothing between calls; the service addresses are read from the environment at every
// search, the build's settings standing in when the variables are unset. Returned texts are
// malloc'd and belong to the caller (free()).
#include "web/search.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "kivo_config.h"
#include "kivopylib.h"
#include "web/web_transfer.hpp"

namespace {

constexpr int kAttempts = 3;
constexpr const char* kSearchUrlVariable = "KIVO_SEARCH_URL";
constexpr const char* kEngineUrlVariable = "KIVO_SEARCH_ENGINE_URL";
constexpr const char* kSearchPath = "/search?q=";
constexpr const char* kNewsParameters = "&format=json&categories=news&preferences=";
constexpr const char* kGeneralParameters = "&format=json&preferences=";
constexpr const char* kEngineParameters = "&format=json";
const char* const kSearchServiceBase = KIVO_SEARCH_SERVICE_BASE;
const char* const kSearchPreferences = KIVO_SEARCH_PREFERENCES;
const char* const kEngineSearchBase = KIVO_ENGINE_SEARCH_BASE;

const char* setting(const char* variable, const char* built_in) {
    const char* value = std::getenv(variable);
    return value ? value : built_in;
}

// The whole URL, however long the query: a cut URL would drop the parameters after it.
std::string search_url(kivo::SearchKind kind, const char* escaped_query) {
    std::string url;
    switch (kind) {
        case kivo::SearchKind::news:
            url = setting(kSearchUrlVariable, kSearchServiceBase);
            url.append(kSearchPath).append(escaped_query).append(kNewsParameters).append(kSearchPreferences);
            break;
        case kivo::SearchKind::general:
            url = setting(kSearchUrlVariable, kSearchServiceBase);
            url.append(kSearchPath).append(escaped_query).append(kGeneralParameters).append(kSearchPreferences);
            break;
        case kivo::SearchKind::engine:
            url = setting(kEngineUrlVariable, kEngineSearchBase);
            url.append(kSearchPath).append(escaped_query).append(kEngineParameters);
            break;
    }
    return url;
}

char* search_to_c_text(kivo::SearchKind kind, const char* query) {
    try {
        return kivo::run_search(kind, query).reply.release();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

namespace kivo {

bool is_accepted_reply(const char* text) {
    Json reply(json_tokener_parse(text ? text : ""));
    json_object* results = nullptr;
    if (!json_object_is_type(reply.get(), json_type_object)) return false;
    if (!json_object_object_get_ex(reply.get(), "results", &results)) return false;
    if (!json_object_is_type(results, json_type_array) || json_object_array_length(results) == 0) return false;
    return json_object_array_get_idx(results, 0) != nullptr;
}

SearchOutcome run_search(SearchKind kind, const char* query) {
    SearchOutcome outcome;
    if (!query) return outcome;
    CText escaped(url_encode(query));
    if (!escaped) return outcome;
    const std::string url = search_url(kind, escaped.get());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::optional<WebReply> reply = web_get(url.c_str());
        if (!reply) continue;
        // Another attempt would be refused the same way.
        if (reply->refused_scheme()) {
            outcome.refused_scheme = true;
            return outcome;
        }
        if (!is_accepted_reply(reply->body.c_str())) continue;
        outcome.reply.reset(to_c_text(reply->body));
        return outcome;
    }
    return outcome;
}

}  // namespace kivo

KIVO_API char* web_search_news(const char* query) { return search_to_c_text(kivo::SearchKind::news, query); }

KIVO_API char* web_search(const char* query) { return search_to_c_text(kivo::SearchKind::general, query); }

KIVO_API char* web_search_engine(const char* query) {
    return search_to_c_text(kivo::SearchKind::engine, query);
}
