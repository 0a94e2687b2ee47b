// Lowering the calling thread's scheduling priority for background work.
//
// On Linux a thread's priority is its own nice value (setpriority on the thread id).  "Below
// normal" is the process's nice value + 5, "lowest" + 10 (at most 19); a thread that already
// runs at a lower priority is left there, so these calls never raise a priority.  Each call
// logs at INFO "Previous Thread Priority: " and "New Thread Priority: " with nice values, and at
// WARNING "SetThreadPriority Error: " with the errno value when the system refuses.
//
// Affects the calling thread only; any thread.
#pragma once

namespace platform {

void set_thread_priority_below_normal();
void set_thread_priority_lowest();

// The calling thread's nice value.
int current_thread_priority();

}  // namespace platform
