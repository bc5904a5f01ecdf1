// The rows of the dispatch table: tool name, the parameters read from the call's arguments, and
// the handler. A tool whose handler is not built has no row and is answered as unknown.
#include <vector>

#include "kivopylib.h"
#include "tools/dispatch.hpp"

namespace kivo {

std::span<const DispatchRow> dispatch_table() {
    static const std::vector<DispatchRow> rows{
        {"linux_terminal_execute", {"command"}, 1, call_handler<tool_function_linux_terminal>},

        {"linux_terminal_execute_interactive", {"command"}, 1, call_handler<tool_function_linux_terminal_interactive>},

        {"chdir", {"path"}, 1, call_handler<tool_function_chdir>},

        {"directory_glob", {"path"}, 1, call_handler<tool_function_directory_glob>},

        {"http_fetch", {"url"}, 1, call_handler<tool_function_http_get>},

        {"read_file", {"path"}, 1, call_handler<tool_function_read_file>},

        {"write_file", {"path", "content"}, 2, call_handler<tool_function_write_file>},

        {"db_query", {"query"}, 1, call_handler<tool_function_db_query>},

        {"db_set", {"key", "value"}, 2, call_handler<tool_function_db_set>},

        {"index_source_directory", {"path"}, 1, call_handler<tool_function_index_source_directory>},

        {"web_search_news", {"query"}, 1, call_handler<tool_function_web_search_news>},

        {"web_search", {"query"}, 1, call_handler<tool_function_web_search>},

        {"db_get", {"key"}, 1, call_handler<tool_function_db_get>},

        {"getpwd", {}, 0, call_handler<tool_function_getpwd>},

        {"directory_rglob", {"path"}, 1, call_handler<tool_function_directory_rglob>},

        {"mkdir", {"path"}, 1, call_handler<tool_function_mkdir>},

        {"python_execute", {"source"}, 1, call_handler<tool_function_python_execute>},
    };
    return rows;
}

}  // namespace kivo
