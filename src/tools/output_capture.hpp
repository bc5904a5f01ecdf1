// What a child's output becomes on its way into a tool result: the shown text, the capped result
// with its file, and the live echo on standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/result_limit.hpp"

namespace kivo {

// Appends raw to shown as the conversation shows it: every byte as it came, except that a NUL
// byte, which would end the text for every C caller and lose what follows, becomes U+FFFD (the
// mark that bytes which are not text get). Byte by byte, so a stream cut anywhere gives the
// same text as the whole.
void append_shown(std::string_view raw, std::string& shown);

// Takes a child's output as it is read: the shown text goes to a ResultSink, and with echo set
// also to standard error, live, up to the tool output limit; beyond it the echo names the file
// that receives the rest and, at the end, shows the last part as the result does.
class OutputCapture {
public:
    explicit OutputCapture(bool echo, size_t limit = tool_output_limit(),
                           uint64_t hard_limit = kToolOutputHardLimit) noexcept;

    // False once the output reached the hard limit: the producer should be stopped.
    // Throws std::bad_alloc.
    bool take(std::string_view raw);
    // Ends the echo (the last part of a cut output); call once the producer has ended.
    void finish_echo();
    // Echoes a line of the tool's own (the one that ends the result) on a line of its own.
    void echo_line(std::string_view line);
    ResultSink& sink() noexcept { return sink_; }

private:
    void echo(std::string_view shown);
    void write_to_stderr(std::string_view text);

    ResultSink sink_;
    bool echo_;
    size_t echo_limit_;
    size_t echoed_ = 0;
    bool echo_cut_ = false;
    bool echo_at_line_start_ = true;
    std::string shown_;
};

}  // namespace kivo
