// The exchange with the model service and the chat turn: post the request (again, after a
// failure worth retrying), interpret the reply, run the one tool pass and its follow-up, and
// return the last assistant message's text. A failed turn leaves the history as it found it,
// writes one line per failed attempt to standard error (never the conversation) and records
// why it failed for the host. Keeps nothing between calls but what it appends to the history
// and that record; openai_chat's text is the caller's (free()).
#include "chat/exchange.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "chat/failure.hpp"
#include "chat/history.hpp"
#include "chat/retry.hpp"
#include "chat/transport.hpp"
#include "chat/wire_entry.hpp"
#include "kivopylib.h"
#include "module/settings.hpp"
#include "tools/dispatch.hpp"
#include "util/interrupt.hpp"
#include "util/json_member.hpp"
#include "util/json_text.hpp"
#include "util/utf8_repair.hpp"

namespace {

constexpr const char* kNotJson = "The reply is not a chat completion: it is not JSON.";
constexpr const char* kNoChoices = "The reply is not a chat completion: it has no \"choices\".";
constexpr const char* kNoFirstChoice = "The reply is not a chat completion: its \"choices\" hold no first choice.";
constexpr const char* kNoMessage = "The reply is not a chat completion: its first choice has no \"message\" object.";
constexpr const char* kTooLarge = "The reply is larger than 64 MiB and was refused.";
constexpr const char* kOutOfMemory = "Out of memory; the turn was taken back.";
constexpr const char* kInterrupted = "Interrupted.";
constexpr const char* kRefusedMessage = "The message is empty or begins with a line feed; nothing was sent.";
constexpr const char* kToolsAskedAgain = "The model asked for tools again; this turn did not run them.\n";
constexpr const char* kNotRunAgain =
    "Error: not run: a turn runs one round of tool calls; ask for it again in the next turn.";
constexpr const char* kToolsRanBeforeFailure = "The turn failed after its tools ran, and what they did stays done:";
constexpr const char* kBaseUrlHint =
    " (KIVO_BASE_URL ends in /v1, and v1/chat/completions is added to it: leave the /v1 out.)";
// The longest service message a diagnostic or an exception carries.
constexpr size_t kMaxMessageBytes = 1000;

bool has_member(json_object* object, const char* key) {
    return json_object_is_type(object, json_type_object) && json_object_object_get_ex(object, key, nullptr);
}

// A text from the service made fit for one diagnostic line: valid UTF-8, no line breaks or other
// control characters, and not too long.
std::string one_line(std::string_view text) {
    std::string line = kivo::repaired_utf8(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    line.resize(kivo::utf8_prefix_length(line, kMaxMessageBytes));
    return line;
}

std::optional<std::string> text_member(json_object* object, const char* key) {
    json_object* value = kivo::member_of(object, key);
    if (!value) return std::nullopt;
    return one_line(json_object_get_string(value));
}

kivo::TurnFailure failure_of(kivo::FailureKind kind, const char* message) {
    kivo::TurnFailure failure;
    failure.kind = kind;
    failure.message = message;
    return failure;
}

kivo::TurnFailure error_answer(json_object* reply, long status) {
    kivo::TurnFailure failure;
    failure.kind = kivo::FailureKind::status;
    failure.status_code = status;
    json_object* error = kivo::member_of(reply, "error");
    if (json_object_is_type(error, json_type_object)) {
        failure.message = text_member(error, "message").value_or("");
        failure.code = text_member(error, "code");
        failure.type = text_member(error, "type");
    } else if (json_object_is_type(error, json_type_string)) {
        failure.message = one_line(json_object_get_string(error));
    }
    if (failure.message.empty()) failure.message = "Error code: " + std::to_string(status);
    return failure;
}

bool base_url_ends_in_v1() {
    const char* base = std::getenv("KIVO_BASE_URL");
    if (!base) return false;
    std::string_view path = base;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path.size() >= 3 && path.substr(path.size() - 3) == "/v1";
}

std::string failure_line(const kivo::TurnFailure& failure) {
    std::string line;
    if (failure.kind == kivo::FailureKind::status) {
        line = "The service answered " + std::to_string(failure.status_code);
        if (failure.code) line += " (" + *failure.code + ")";
        line += ": " + failure.message;
    } else if (failure.kind == kivo::FailureKind::connection || failure.kind == kivo::FailureKind::timeout) {
        line = "An error occurred: " + failure.message;
    } else {
        line = failure.message;
    }
    if (!failure.url.empty()) line += " [" + failure.url + "]";
    if (base_url_ends_in_v1()) line += kBaseUrlHint;
    return line;
}

void report(const kivo::TurnFailure& failure, const char* retrying, const char* body, const kivo::Received* received) {
    std::fprintf(stderr, "%s%s\n", failure_line(failure).c_str(), retrying);
    if (!kivo::debug_dumps()) return;
    std::fprintf(stderr, "Url: %s\nData: %s\n", failure.url.c_str(), body ? body : "");
    if (received && received->text)
        std::fprintf(stderr, "Reply (HTTP %ld): %s\n", received->status, received->text.get());
}

// How one transfer ended: the reply's message, or the failure and whether to try again.
kivo::ReplyReading judge(const std::optional<kivo::Received>& received, const std::string& url) {
    kivo::ReplyReading reading;
    if (!received) {
        reading.failure = failure_of(kivo::FailureKind::local, kOutOfMemory);
    } else if (received->too_large) {
        reading.failure = failure_of(kivo::FailureKind::invalid_reply, kTooLarge);
    } else if (received->code == CURLE_OUT_OF_MEMORY) {
        reading.failure = failure_of(kivo::FailureKind::local, kOutOfMemory);
    } else if (received->code != CURLE_OK) {
        const kivo::FailureKind kind = received->code == CURLE_OPERATION_TIMEDOUT ? kivo::FailureKind::timeout
                                                                                   : kivo::FailureKind::connection;
        std::string cause = curl_easy_strerror(received->code);
        if (!received->error_detail.empty() && received->error_detail != cause)
            cause += " (" + one_line(received->error_detail) + ")";
        reading.failure = failure_of(kind, cause.c_str());
        reading.retryable = kivo::transfer_failure_is_retryable(received->code);
    } else {
        reading = kivo::interpret_reply(received->text.get(), received->status);
    }
    reading.failure.url = url;
    return reading;
}

json_object* exchange(const char* url, const char* body) {
    const std::string target = url ? url : "";
    const int retries = kivo::max_retries();
    for (int attempt = 0;; ++attempt) {
        if (kivo::poll_interrupt()) break;
        std::optional<kivo::Received> received = kivo::http_transfer(kivo::chat_request(target.c_str(), body));
        // A transfer cut short by Ctrl-C holds no reply worth a diagnostic.
        if (kivo::interrupt_seen()) break;
        kivo::ReplyReading reading = judge(received, target);
        if (reading.message) return reading.message.release();
        const bool again = reading.retryable && attempt < retries;
        if (!again) {
            report(reading.failure, "", body, received ? &*received : nullptr);
            kivo::record_turn_failure(std::move(reading.failure));
            return nullptr;
        }
        const double delay = kivo::retry_delay_seconds(attempt + 1, received->retry_after_ms, received->retry_after);
        char retrying[96];
        std::snprintf(retrying, sizeof retrying, "; retrying in %.1f s (retry %d of %d)", delay, attempt + 1, retries);
        report(reading.failure, retrying, body, &*received);
        if (!kivo::wait_unless_interrupted(delay)) break;
    }
    kivo::record_turn_failure(failure_of(kivo::FailureKind::interrupted, kInterrupted));
    return nullptr;
}

kivo::Json post_to_completions(const char* request) {
    // A Ctrl-C during the tools may be what left no request to build: it ends the turn as one.
    if (kivo::poll_interrupt()) {
        kivo::record_turn_failure(failure_of(kivo::FailureKind::interrupted, kInterrupted));
        return nullptr;
    }
    if (!request) {
        kivo::record_turn_failure_once(kivo::FailureKind::local, kOutOfMemory);
        return nullptr;
    }
    const std::string url = get_completions_api_url() ? get_completions_api_url() : "";
    return kivo::Json(exchange(url.c_str(), request));
}

bool append_entry(kivo::Json entry) {
    if (entry) message_add_object(entry.get());
    return entry != nullptr;
}

bool append_each(kivo::Json entries, kivo::Json (*wire_form)(json_object*)) {
    if (!entries) return false;
    const size_t count = json_object_array_length(entries.get());
    for (size_t i = 0; i < count; ++i)
        if (!append_entry(wire_form(json_object_array_get_idx(entries.get(), i)))) return false;
    return true;
}

kivo::Json shared(json_object* value) { return kivo::Json(json_object_get(value)); }

// Their effects stay when the turn is taken back, so the user hears which tools ran.
void tell_which_tools_ran(json_object* entry) {
    json_object* calls = kivo::member_of(entry, "tool_calls");
    std::string names;
    const size_t count = json_object_is_type(calls, json_type_array) ? json_object_array_length(calls) : 0;
    for (size_t i = 0; i < count; ++i) {
        const char* name = json_object_get_string(kivo::member_of(kivo::member_of(json_object_array_get_idx(calls, i), "function"), "name"));
        for (const kivo::DispatchRow& row : kivo::dispatch_table())
            if (name && std::strcmp(row.name, name) == 0) names += std::string(" ") + name;
    }
    if (!names.empty()) std::fprintf(stderr, "%s%s.\n", kToolsRanBeforeFailure, names.c_str());
}

char* failed_turn(json_object* tool_entry = nullptr) {
    kivo::record_turn_failure_once(kivo::FailureKind::local, kOutOfMemory);
    if (kivo::interrupt_seen()) kivo::record_turn_failure(failure_of(kivo::FailureKind::interrupted, kInterrupted));
    if (tool_entry) tell_which_tools_ran(tool_entry);
    kivo::history_roll_back_turn();
    return nullptr;
}

char* run_turn(const char* role, const char* text) {
    if (!text || text[0] == '\0' || text[0] == '\n') {
        kivo::record_turn_failure(failure_of(kivo::FailureKind::refused_message, kRefusedMessage));
        return nullptr;
    }
    kivo::Json first = post_to_completions(chat_json(role, text));
    if (!first) return failed_turn();
    kivo::Json first_entry = kivo::assistant_entry(first.get());
    if (!append_entry(shared(first_entry.get()))) return failed_turn();
    json_object* calls = kivo::member_of(first.get(), "tool_calls");
    if (!calls) return kivo::entry_content_text(first_entry.get());

    // Without memory for every result the calls cannot be answered: the turn is taken back.
    if (!append_each(kivo::Json(tools_execute(calls)), kivo::tool_entry) || kivo::interrupt_seen())
        return failed_turn(first_entry.get());

    kivo::Json second = post_to_completions(chat_json(nullptr, nullptr));
    if (!second) return failed_turn(first_entry.get());
    kivo::Json second_entry = kivo::assistant_entry(second.get());
    if (!append_entry(shared(second_entry.get()))) return failed_turn(first_entry.get());
    if (kivo::member_of(second_entry.get(), "tool_calls")) {
        // The calls are answered all the same: a call left without its answer makes the service
        // refuse every later request of the conversation.
        std::fprintf(stderr, "%s", kToolsAskedAgain);
        if (!append_each(kivo::answers_to_every_call(second_entry.get(), kNotRunAgain), shared))
            return failed_turn(first_entry.get());
    }
    return kivo::entry_content_text(second_entry.get());
}

}  // namespace

namespace kivo {

ReplyReading interpret_reply(const char* text, long status) {
    ReplyReading reading;
    if (status == 0) status = 200;
    bool short_of_memory = false;
    Json reply = parse_json(text ? text : "", short_of_memory);
    if (short_of_memory) {
        reading.failure = failure_of(FailureKind::local, kOutOfMemory);
        return reading;
    }
    if (has_member(reply.get(), "error") || status >= 300) {
        reading.failure = error_answer(reply.get(), status);
        reading.retryable = status_is_retryable(status);
        return reading;
    }
    const char* missing = nullptr;
    json_object* choices = kivo::member_of(reply.get(), "choices");
    json_object* first = json_object_is_type(choices, json_type_array) && json_object_array_length(choices) > 0
                             ? json_object_array_get_idx(choices, 0)
                             : nullptr;
    json_object* message = kivo::member_of(first, "message");
    if (!reply) {
        missing = kNotJson;
    } else if (!has_member(reply.get(), "choices")) {
        missing = kNoChoices;
    } else if (!first) {
        missing = kNoFirstChoice;
    } else if (!json_object_is_type(message, json_type_object)) {
        missing = kNoMessage;
    }
    if (missing) {
        reading.failure = failure_of(FailureKind::invalid_reply, missing);
        reading.failure.status_code = status;
        return reading;
    }
    reading.message = Json(json_object_get(message));
    return reading;
}

}  // namespace kivo

KIVO_API json_object* openai_process_chat_message(const char* url, const char* body) {
    try {
        return exchange(url, body);
    } catch (...) {
        kivo::record_turn_failure_once(kivo::FailureKind::local, kOutOfMemory);
        return nullptr;
    }
}

KIVO_API char* openai_chat(const char* role, const char* message) {
    try {
        kivo::clear_turn_failure();
        char* reply = run_turn(role, message);
        // A Ctrl-C that a tool or a transfer saw on the way ends the turn, even one that went on.
        if (reply && kivo::interrupt_seen()) {
            std::free(reply);
            return failed_turn();
        }
        if (reply || kivo::last_turn_failure().kind != kivo::FailureKind::none) return reply;
        // The reply text itself could not be copied.
        return failed_turn();
    } catch (...) {
        return failed_turn();
    }
}
