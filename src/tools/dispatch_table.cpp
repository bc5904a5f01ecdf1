// The rows of the dispatch table: tool name, the parameters read from the call's arguments, and
// the handler. A tool whose handler is not built has no row and is answered as unknown.
#include <vector>

#include "kivopylib.h"
#include "tools/dispatch.hpp"

namespace kivo {

std::span<const DispatchRow> dispatch_table() {
    static const std::vector<DispatchRow> rows{
    };
    return rows;
}

}  // namespace kivo
