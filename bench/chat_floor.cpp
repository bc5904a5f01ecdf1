// The floor of a chat turn: what any client of the chat service must do at least, written with
// the same libraries the module uses and nothing else, doing the module's work at its best.
// Loads a conversation from a file ({"tools": catalogue, "messages": history} in the ordinary
// shape: user entries hold role and content, assistant entries role, content and tool_calls),
// then runs chat turns against the service at url: append the user entry, build the request
// (the one shared catalogue in the top-level "tools", the history, compact text), POST it over
// the one kept-alive connection, parse the reply, append its message (role, content,
// tool_calls), answer each tool call with the working directory and, when there were calls,
// build, POST and parse the follow-up (without "tools"). The entries a turn appended are removed
// again, so every turn sees the same history.
//
// With --kept-texts it also does what the module does to write a request: each entry's compact
// text (and the catalogue's) is made once, when the entry is appended, and kept in a json-c
// value whose serialiser copies it; a request is then written from those texts by json-c's
// serialiser, into the one request object kept for the run.
//
//   chat_floor URL CONVERSATION_FILE TURNS [--kept-texts]
//     -> prints {"seconds_per_turn": [...], "request_bytes": N}  (N: the first request's size)
#include <curl/curl.h>
#include <json-c/json.h>
#include <json-c/printbuf.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

size_t collect(void* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(static_cast<char*>(data), size * count);
    return size * count;
}

// One easy handle for the whole run: libcurl keeps its connection open between transfers.
class Connection {
public:
    explicit Connection(const char* url) : handle_(curl_easy_init()) {
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-key");
        curl_easy_setopt(handle_, CURLOPT_URL, url);
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply_);
    }
    ~Connection() {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& post(const char* body, size_t length) {
        reply_.clear();
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        CURLcode code = curl_easy_perform(handle_);
        if (code != CURLE_OK) {
            std::fprintf(stderr, "transfer failed: %s\n", curl_easy_strerror(code));
            std::exit(1);
        }
        return reply_;
    }

private:
    CURL* handle_;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

// A value that json-c serialises as text, a compact text json-c wrote before.
int copy_text(json_object* value, printbuf* out, int, int) {
    const auto* text = static_cast<const std::string*>(json_object_get_userdata(value));
    return printbuf_memappend(out, text->data(), static_cast<int>(text->size())) < 0 ? -1 : 0;
}

void free_text(json_object*, void* text) { delete static_cast<std::string*>(text); }

json_object* written(json_object* value) {
    json_object* holder = json_object_new_array();
    json_object_array_add(holder, json_object_get(value));
    size_t length = 0;
    const char* text = json_object_to_json_string_length(holder, JSON_C_TO_STRING_PLAIN, &length);
    auto* kept = new std::string(text + 1, length - 2);
    json_object_put(holder);
    json_object* result = json_object_new_boolean(0);
    json_object_set_serializer(result, copy_text, kept, free_text);
    return result;
}

// The history, and with kept texts each entry's text in the same order.
struct Conversation {
    json_object* history;
    json_object* texts = nullptr;  // written values, one per entry, when texts are kept
    json_object* catalogue;        // the catalogue itself, or its written value
    json_object* request;          // kept for the run, emptied and filled for each request

    void append(json_object* entry) {
        if (texts) json_object_array_add(texts, written(entry));
        json_object_array_add(history, entry);
    }
    void remove_last(size_t count) {
        json_object_array_del_idx(history, json_object_array_length(history) - count, count);
        if (texts) json_object_array_del_idx(texts, json_object_array_length(texts) - count, count);
    }
    json_object* messages() const { return texts ? texts : history; }
};

// The message of the service's reply with the members the history keeps (a new reference).
json_object* kept_message(json_object* message) {
    json_object* kept = json_object_new_object();
    for (const char* member : {"role", "content", "tool_calls"}) {
        json_object* value = nullptr;
        if (json_object_object_get_ex(message, member, &value))
            json_object_object_add(kept, member, json_object_get(value));
    }
    return kept;
}

// Posts the request built from the history and returns the reply's message as the history
// keeps it (a new reference).
json_object* exchange(Connection& connection, Conversation& conversation, bool with_tools, size_t* bytes) {
    json_object* request = conversation.request;
    for (const char* member : {"model", "tools", "messages", "temperature"}) json_object_object_del(request, member);
    json_object_object_add(request, "model", json_object_new_string("bench-model"));
    if (with_tools) json_object_object_add(request, "tools", json_object_get(conversation.catalogue));
    json_object_object_add(request, "messages", json_object_get(conversation.messages()));
    json_object_object_add(request, "temperature", json_object_new_double(0.1));
    size_t length = 0;
    const char* text = json_object_to_json_string_length(request, JSON_C_TO_STRING_PLAIN, &length);
    if (bytes) *bytes = length;
    const std::string& reply = connection.post(text, length);
    json_object* parsed = json_tokener_parse(reply.c_str());
    json_object* choices = nullptr;
    json_object* message = nullptr;
    if (!parsed || !json_object_object_get_ex(parsed, "choices", &choices) ||
        !json_object_object_get_ex(json_object_array_get_idx(choices, 0), "message", &message)) {
        std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
        std::exit(1);
    }
    json_object* kept = kept_message(message);
    json_object_put(parsed);
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    const bool kept_texts = argc == 5 && std::strcmp(argv[4], "--kept-texts") == 0;
    if (argc != 4 && !kept_texts) {
        std::fprintf(stderr, "usage: chat_floor URL CONVERSATION_FILE TURNS [--kept-texts]\n");
        return 2;
    }
    json_object* file = json_object_from_file(argv[2]);
    json_object *catalogue = nullptr, *loaded = nullptr;
    if (!json_object_object_get_ex(file, "tools", &catalogue) || !json_object_object_get_ex(file, "messages", &loaded)) {
        std::fprintf(stderr, "no conversation with a catalogue in %s\n", argv[2]);
        return 1;
    }
    Conversation conversation{json_object_new_array(), nullptr, nullptr, json_object_new_object()};
    if (kept_texts) conversation.texts = json_object_new_array();
    conversation.catalogue = kept_texts ? written(catalogue) : json_object_get(catalogue);
    for (size_t i = 0; i < json_object_array_length(loaded); ++i)
        conversation.append(json_object_get(json_object_array_get_idx(loaded, i)));
    const int turns = std::atoi(argv[3]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> seconds;
    size_t request_bytes = 0;
    {
        Connection connection(argv[1]);
        for (int turn = 0; turn < turns; ++turn) {
            auto start = std::chrono::steady_clock::now();
            json_object* user = json_object_new_object();
            json_object_object_add(user, "role", json_object_new_string("user"));
            json_object_object_add(user, "content", json_object_new_string("What is the working directory?"));
            conversation.append(user);
            json_object* assistant = exchange(connection, conversation, true, &request_bytes);
            conversation.append(assistant);
            json_object* calls = nullptr;
            json_object_object_get_ex(assistant, "tool_calls", &calls);
            const size_t call_count = json_object_is_type(calls, json_type_array) ? json_object_array_length(calls) : 0;
            for (size_t i = 0; i < call_count; ++i) {
                json_object* id = nullptr;
                json_object_object_get_ex(json_object_array_get_idx(calls, i), "id", &id);
                char directory[4096];
                const char* here = getcwd(directory, sizeof directory);
                json_object* result = json_object_new_object();
                json_object_object_add(result, "tool_call_id", json_object_get(id));
                json_object_object_add(result, "role", json_object_new_string("tool"));
                json_object_object_add(result, "content", json_object_new_string(here ? here : ""));
                conversation.append(result);
            }
            if (call_count > 0) conversation.append(exchange(connection, conversation, false, nullptr));
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            conversation.remove_last(2 + call_count + (call_count > 0 ? 1 : 0));
        }
    }
    json_object* result = json_object_new_object();
    json_object_object_add(result, "request_bytes", json_object_new_int64(static_cast<int64_t>(request_bytes)));
    json_object* per_turn = json_object_new_array();
    for (double turn : seconds) json_object_array_add(per_turn, json_object_new_double(turn));
    json_object_object_add(result, "seconds_per_turn", per_turn);
    std::puts(json_object_to_json_string_ext(result, JSON_C_TO_STRING_PLAIN));
    json_object_put(result);
    json_object_put(conversation.request);
    json_object_put(conversation.catalogue);
    json_object_put(conversation.texts);
    json_object_put(conversation.history);
    json_object_put(file);
    return 0;
}
