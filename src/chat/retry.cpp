// The retry rules of the exchange. Keeps a random engine for the jitter between calls; nothing
// else.
#include "chat/retry.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "util/interrupt.hpp"

namespace {

constexpr double kInitialDelaySeconds = 0.5;
constexpr double kMaxDelaySeconds = 8.0;
constexpr double kMaxRetryAfterSeconds = 60.0;
constexpr auto kInterruptPollInterval = std::chrono::milliseconds(50);

// A whole value that is a number; none otherwise.
bool parse_number(const std::string& text, double& number) {
    // Without this test an empty text would pass as 0, since strtod would stop at once on the
    // terminator.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would refuse a
    // good number.
    errno = 0;
    number = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan", which isfinite turns away.
    return errno == 0 && *end == '\0' && std::isfinite(number);
}

// retry-after-ms in milliseconds, else retry-after in seconds or as an HTTP date; a negative
// value when neither says anything usable.
double asked_delay(const std::string& retry_after_ms, const std::string& retry_after) {
    double number = 0;
    // A readable value here settles the matter: 90000 gives 90 s, which retry_delay_seconds turns
    // down without looking at retry_after.
    if (parse_number(retry_after_ms, number)) return number / 1000.0;
    if (parse_number(retry_after, number)) return number;
    if (!retry_after.empty()) {
        const time_t when = curl_getdate(retry_after.c_str(), nullptr);
        // A date already past gives a negative value, so the caller falls back to its backoff.
        if (when != -1) return std::difftime(when, std::time(nullptr));
    }
    return -1;
}

}  // namespace

namespace kivo {

bool status_is_retryable(long status) noexcept {
    return status == 408 || status == 409 || status == 429 || status >= 500;
}

bool transfer_failure_is_retryable(CURLcode code) noexcept {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_LOGIN_DENIED:
        case CURLE_TOO_MANY_REDIRECTS:
            return false;
        default:
            return true;
    }
}

double retry_delay_seconds(int retry, const std::string& retry_after_ms, const std::string& retry_after) {
    const double asked = asked_delay(retry_after_ms, retry_after);
    // A wait of zero or above the limit is dropped, not clamped: 61 leads to the backoff below.
    if (asked > 0 && asked <= kMaxRetryAfterSeconds) return asked;
    static std::mt19937_64 random_engine{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Retries 1 to 5 give 0.5, 1, 2, 4 and 8 s, and later ones stay at 8; a retry below 1 counts
    // as the first.
    const double backoff = std::min(kInitialDelaySeconds * std::pow(2.0, std::max(retry - 1, 0)), kMaxDelaySeconds);
    // For retry 3 the result lies between 1.5 and 2 s.
    return backoff * (1.0 - 0.25 * unit(random_engine));
}

bool wait_unless_interrupted(double seconds) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (true) {
        // Polled before the deadline is checked, so even a wait of zero seconds notices an
        // interrupt.
        if (poll_interrupt()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= until) return true;
        const Clock::duration slice = kInterruptPollInterval;
        // The last sleep is cut to the time left.
        std::this_thread::sleep_for(std::min(until - now, slice));
    }
}

}  // namespace kivo
