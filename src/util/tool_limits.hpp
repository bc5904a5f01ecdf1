// The limits that every tool shares: how long a tool may run, how much of its result enters the
// conversation, and how far an output may grow at all. Read from the environment at each use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo {

// Seconds a command, a Python run or a store query may take (KIVO_TOOL_TIMEOUT, default 600);
// 0 means no deadline. An unreadable value gives the default.
unsigned tool_timeout_seconds() noexcept;

// Bytes of one tool result that enter the conversation (KIVO_TOOL_OUTPUT_LIMIT, default 100000);
// the rest is kept in a file of the user's. An unreadable or zero value gives the default.
size_t tool_output_limit() noexcept;

// No output is kept beyond this, in memory or in a file: the producer is stopped there.
constexpr uint64_t kToolOutputHardLimit = uint64_t{1} << 30;

// Deadlines of the web tools' transfers (each search attempt, each fetch).
constexpr long kWebConnectTimeoutSeconds = 10;
constexpr long kWebTotalTimeoutSeconds = 60;

}  // namespace kivo
