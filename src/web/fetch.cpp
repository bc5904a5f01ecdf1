// The "http_fetch" tool: one GET of the URL the model names, used as given, and the body as
// received whatever its status or content type (redirects are not followed, so a redirect gives
// its own body). Keeps nothing between calls; the returned text is malloc'd and belongs to the
// dispatcher (free()).
#include "kivopylib.h"
#include "util/owners.hpp"

namespace {

constexpr const char* kFetchFailed = "Failed to fetch URL.";

}  // namespace

// The body is handed on as a C text, so a body holding a zero byte ends at that byte.
KIVO_API char* tool_function_http_get(const char* url) {
    char* body = curl_get(url);
    return body ? body : kivo::to_c_text(kFetchFailed);
}
