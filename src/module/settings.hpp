// Settings of the exchange with the model service that the C interface does not name, read from
// the environment at each use like the others.
#pragma once

namespace kivo {

// Retries of a chat request after a failure worth retrying (KIVO_MAX_RETRIES, default 2; 0 turns
// them off). An unreadable or negative value gives the default.
int max_retries() noexcept;

// Seconds a chat request may go without any byte moving before it is abandoned (KIVO_TIMEOUT,
// default 600, fractions rounded up; 0 means no limit). An unreadable value gives the default.
long request_timeout_seconds() noexcept;

// Seconds to wait for a connection to the model service.
constexpr long kConnectTimeoutSeconds = 10;

// Whether a failed exchange also writes the URL, the whole request and the reply to standard
// error (KIVO_DEBUG set to anything but "", "0" and "false").
bool debug_dumps() noexcept;

}  // namespace kivo
