/*
 * kivopylib: the exported C interface of the module.
 *
 * Every function and global below is exported from the module's shared object under the name
 * shown, and nothing else is (PyInit_kivopylib, the interpreter's entry, aside). Texts are
 * NUL-terminated byte strings; a null pointer means "none" or "no result". Unless a line says
 * "borrowed", a returned text is the caller's and is released with free(), and a returned
 * json_object is a new reference that the caller releases with json_object_put().
 * Nothing is thread-safe: all state is process-wide and unguarded.
 */
#ifndef KIVOPYLIB_H
#define KIVOPYLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <json-c/json_types.h>

#ifdef __cplusplus
#define KIVO_API extern "C" __attribute__((visibility("default")))
#else
#define KIVO_API extern __attribute__((visibility("default")))
#endif

/* ---- Settings and credentials ---------------------------------------------------------- */

/* Credential mode: 0 before import, 1 key from KIVO_KEY/OPENAI_API_KEY, 2 the fallback key. */
KIVO_API int32_t auth_type;
/* Diagnostic flag, true from the start: dispatcher trace and live shell output on stderr. */
KIVO_API bool is_verbose;
/* The held model identifier, or none until the first request is built; owned by the module. */
KIVO_API char* _model;
/* Default model when the key comes from the environment ("gpt-4o-mini"). */
KIVO_API const char* const advanced_model;
/* Default model otherwise ("gpt-3.5-turbo"). */
KIVO_API const char* const fast_model;
/* Default completions endpoint: https, the build's API host, v1/chat/completions. */
KIVO_API const char* const completions_api_url;
/* Default models endpoint: https, the build's API host, v1/models. */
KIVO_API const char* const models_api_url;

/* Decides auth_type from the environment (called at import); never leaves mode 2. */
KIVO_API void auth_init(void);
/* Forces auth_type to 2 for the rest of the process. */
KIVO_API void auth_free(void);
/* The key for the next request. Borrowed: points into the environment or at the fallback key. */
KIVO_API const char* resolve_api_key(void);
/* KIVO_USE_TOOLS by the switch rule: false only for "false" and "0". */
KIVO_API bool use_tools(void);
/* KIVO_USE_STRICT by the same rule. */
KIVO_API bool get_use_strict(void);
/* A new copy of KIVO_SYSTEM_MESSAGE, or none when unset; caller frees with free(). */
KIVO_API char* get_env_system_message(void);
/* Completions endpoint. Borrowed: valid until the next endpoint or joinpath call. */
KIVO_API const char* get_completions_api_url(void);
/* Models endpoint. Borrowed: valid until the next endpoint or joinpath call. */
KIVO_API const char* get_models_api_url(void);
/* The model identifier, chosen once. Borrowed: held by the module. */
KIVO_API const char* get_prompt_model(void);
/* Replaces the held model with a copy of model (none clears it). */
KIVO_API void set_prompt_model(const char* model);
/* base, one "/", relative without one leading "/". Borrowed: valid until the next call. */
KIVO_API const char* joinpath(const char* base, const char* relative);

/* ---- Path and file utilities ----------------------------------------------------------- */

/* path with a leading '~' replaced by the password database's home directory; other paths
 * copied. Caller frees; none without a home directory or memory. */
KIVO_API char* expand_home_directory(const char* path);
/* The whole content of the file at path ('~' expanded). Caller frees; none when it cannot be
 * opened or is empty. */
KIVO_API char* read_file(const char* path);
/* djb2 over the text's bytes taken as signed values, modulo 2^64. */
KIVO_API uint64_t hash(const char* text);
/* Prints "Current Directory: <path>" on standard output, or the error through perror. */
KIVO_API void get_current_directory(void);

/* ---- Conversation history -------------------------------------------------------------- */

/* The history array, or none before first use. Owned by the module. */
KIVO_API json_object* message_array;

/* The history, created empty on first call. Borrowed: owned by the module. */
KIVO_API json_object* message_list(void);
/* Appends {"role", "content"[, "tools", "parallel_tool_calls"]}. Borrowed: owned by the history. */
KIVO_API json_object* message_add(const char* role, const char* content);
/* Appends entry; the history takes a reference of its own, the caller keeps theirs. */
KIVO_API void message_add_object(json_object* entry);
/* Appends entry as message_add_object does and returns it (borrowed). */
KIVO_API json_object* message_add_tool_call(json_object* entry);
/* Appends {"tool_call_id", "tool_result"} (text cut to 104000 bytes). Borrowed: owned by the history. */
KIVO_API json_object* message_add_tool_result(const char* tool_call_id, const char* text);
/* Removes and releases the last entry; false when the history is empty. */
KIVO_API bool messages_remove_last(void);
/* Empties the history. */
KIVO_API void messages_remove(void);
/* The history as pretty JSON text. Borrowed: valid until the history is next serialised or freed. */
KIVO_API const char* message_json(void);
/* Releases the history; the next use starts a new empty one. */
KIVO_API void message_free(void);

/* ---- Requests and exchanges with the model service ------------------------------------- */

/* Builds and holds the chat request (appending a message entry when role and content are both
 * given). Borrowed: valid until the next chat_json or chat_free call. */
KIVO_API const char* chat_json(const char* role, const char* content);
/* Releases the held request. */
KIVO_API void chat_free(void);
/* Appends a "system" message entry; nothing is sent. Always true. */
KIVO_API bool openai_system(const char* content);
/* Posts body to url and returns the reply's assistant "message" (new reference), or none. */
KIVO_API json_object* openai_process_chat_message(const char* url, const char* body);
/* One chat turn with at most one tool pass; the reply text (caller frees) or none on failure. */
KIVO_API char* openai_chat(const char* role, const char* message);
/* The models endpoint's reply as received (caller frees), or none. */
KIVO_API char* openai_fetch_models(void);

/* ---- HTTP transport -------------------------------------------------------------------- */

/* What a transfer has received so far: always NUL-terminated; length excludes the NUL. */
typedef struct response_buffer {
    char* text;
    size_t length;
} response_buffer;

/* POST with the JSON and Authorization headers; whatever arrived (caller frees), none when the
 * transfer cannot be set up. */
KIVO_API char* curl_post(const char* url, const char* body);
/* GET with the JSON content type only, no credentials; whatever arrived (caller frees) or none. */
KIVO_API char* curl_get(const char* url);
/* Percent-encodes every byte but letters, digits and "-._~". Caller frees; none without memory. */
KIVO_API char* url_encode(const char* text);
/* Transfer write function: appends size*count bytes to the response_buffer; 0 without memory. */
KIVO_API size_t WriteCallback(void* data, size_t size, size_t count, void* buffer);

/* ---- Tool registry --------------------------------------------------------------------- */

/* The catalogue offered to the model: 16 schemas, built anew. New reference. */
KIVO_API json_object* tools_descriptions(void);
/* Runs each call of tool_calls (borrowed, unchanged); a new array of tool result messages. */
KIVO_API json_object* tools_execute(json_object* tool_calls);

/* Tool schemas, each a new object (new reference). */
KIVO_API json_object* tool_description_http_get(void);
KIVO_API json_object* tool_description_linux_terminal(void);
KIVO_API json_object* tool_description_directory_glob(void);
KIVO_API json_object* tool_description_read_file(void);
KIVO_API json_object* tool_description_write_file(void);
KIVO_API json_object* tool_description_linux_terminal_interactive(void);
KIVO_API json_object* tool_description_index_source_directory(void);
KIVO_API json_object* tool_description_chdir(void);
KIVO_API json_object* tool_description_getpwd(void);
KIVO_API json_object* tool_description_db_set(void);
KIVO_API json_object* tool_description_db_query(void);
KIVO_API json_object* tool_description_db_get(void);
KIVO_API json_object* tool_description_web_search_news(void);
KIVO_API json_object* tool_description_web_search(void);
KIVO_API json_object* tool_description_mkdir(void);
KIVO_API json_object* tool_description_python_execute(void);
KIVO_API json_object* tool_description_directory_rglob(void);

/* Tool handlers take borrowed texts (none for a JSON null parameter) and return a new text,
 * never none, also on failure; the caller frees it with free(). */

/* ---- Command execution tools ----------------------------------------------------------- */

/* What command printed (stderr merged unless it holds "2>"), or a failure sentence; caller frees. */
KIVO_API char* tool_function_linux_terminal(const char* command);
/* "Command exited with status code %d." with system()'s raw wait status; caller frees. */
KIVO_API char* tool_function_linux_terminal_interactive(const char* command);
/* What python3 printed running source (stderr merged), or a failure sentence; caller frees. */
KIVO_API char* tool_function_python_execute(const char* source);

/* ---- File and directory tools ---------------------------------------------------------- */

/* ---- Directory listing tools ----------------------------------------------------------- */

/* ---- Source directory index ------------------------------------------------------------ */

/* ---- Local store and database tools ---------------------------------------------------- */

/* ---- Web search and fetch -------------------------------------------------------------- */

#endif /* KIVOPYLIB_H */
