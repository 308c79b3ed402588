// The id of the running process, for code that must tell whether it still
// runs in the process that set something up or in a child forked from it.
#pragma once

#include <sys/types.h>

namespace velnor {

// getpid() without a system call: read from a copy that the child of a
// fork() refreshes before anything else of ours runs there.
pid_t this_process();

}  // namespace velnor
