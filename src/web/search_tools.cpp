// The "web_search_news" and "web_search" tools: run a search and give the model the service's
// reply text, or a failure sentence. Keeps nothing between calls; every returned text is
// malloc'd and belongs to the dispatcher (free()).
#include "kivopylib.h"
#include "web/search.hpp"

namespace {

constexpr const char* kQueryMissing = "Query cannot be NULL.";
constexpr const char* kNewsFailed = "Failed to fetch news.";
constexpr const char* kSearchFailed = "Failed to fetch search results.";

char* search_tool(kivo::SearchKind kind, const char* query, const char* failure) {
    try {
        if (!query) return kivo::to_c_text(kQueryMissing);
        kivo::CText reply = kivo::run_search(kind, query);
        return reply ? reply.release() : kivo::to_c_text(failure);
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
