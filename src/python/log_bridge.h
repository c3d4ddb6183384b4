// Hands the module's log records to Python's logging. A record of target "vorn::<component>..."
// goes to the logger "vorn_core.<component>" ("vorn::manager::indexmanager" to
// "vorn_core.manager"); "vorn_core" has a NullHandler, so nothing shows until the program
// configures logging.
#pragma once

namespace vorn::py {

/// Creates the loggers and installs the sink, the hook that follows changes of logging's levels,
/// and the exit handler that stops records before the interpreter finalizes. False with an
/// exception set on failure.
bool install_log_bridge();

}  // namespace vorn::py
