// When a failed chat request is worth sending again, and how long to wait before it: the rules
// users of the official SDKs know (exponential backoff with jitter, the service's retry-after).
#pragma once

#include <string>

#include <curl/curl.h>

namespace kivo {

// 408, 409, 429 and every 5xx: the service may answer the same request differently later.
bool status_is_retryable(long status) noexcept;

// A transfer that got no answer for a reason that may pass (a refused or reset connection, a
// time-out); not a malformed URL, a refused certificate or a reply refused for its size.
bool transfer_failure_is_retryable(CURLcode code) noexcept;

// Seconds to wait before retry number retry (1 for the first): the service's retry-after-ms or
// retry-after when it asks for 60 s or less, otherwise 0.5 s doubled per retry up to 8 s, less
// up to a quarter at random.
double retry_delay_seconds(int retry, const std::string& retry_after_ms, const std::string& retry_after);

// Waits, polling the host's interrupt; false when the wait was interrupted.
bool wait_unless_interrupted(double seconds) noexcept;

}  // namespace kivo
