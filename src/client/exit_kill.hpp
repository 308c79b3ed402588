// Agents still connected when the host process exits are killed, so that
// none of them outlives the process or holds up whoever waits for its pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velnor::client {

// Remembers a running, not yet reaped child. Returns 0 when it cannot be
// tracked (no pidfd support). Entries of children that have exited are
// dropped as new ones arrive.
std::uint64_t track_agent(pid_t pid);
// Forgets an entry (0 is ignored).
void untrack_agent(std::uint64_t entry);
// SIGKILLs every tracked child that is still running and forgets them all.
// Only system calls: safe from an exit hook.
void kill_tracked_agents();

}  // namespace velnor::client
