// Native diagnostics into Python's logging.
#pragma once

namespace velnor::py {

// Passes native events at `python_level` (a logging level number) and above
// to Python's logging; 0 (or above ERROR) turns them off.
void set_log_level(int python_level);

}  // namespace velnor::py
