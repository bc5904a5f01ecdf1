// The "web_search_news" and "web_search" tools: run a search and give the model the service's
// reply text, or a failure sentence. Keeps nothing between calls; every returned text is
// malloc'd and belongs to the dispatcher (free()).
#include <string>

#include "kivopylib.h"
#include "web/search.hpp"
#include "web/web_transfer.hpp"

namespace {

constexpr const char* kQueryMissing = "Query cannot be NULL.";
constexpr const char* kNewsFailed = "Failed to fetch news.";
constexpr const char* kSearchFailed = "Failed to fetch search results.";

char* search_tool(kivo::SearchKind kind, const char* query, const char* failure) {
    try {
        if (!query) return kivo::to_c_text(kQueryMissing);
        kivo::SearchOutcome outcome = kivo::run_search(kind, query);
        if (outcome.reply) return outcome.reply.release();
        if (outcome.refused_scheme) return kivo::to_c_text(std::string(failure) + " " + kivo::kOnlyWebSchemes);
        return kivo::to_c_text(failure);
    } catch (...) {
        return kivo::to_c_text(failure);
    }
}

}  // namespace

KIVO_API char* tool_function_web_search_news(const char* query) {
    return search_tool(kivo::SearchKind::news, query, kNewsFailed);
}

KIVO_API char* tool_function_web_search(const char* query) {
    return search_tool(kivo::SearchKind::general, query, kSearchFailed);
}
