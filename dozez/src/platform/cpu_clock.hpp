#pragma once
// The calling thread's own CPU time: it stands still while the thread waits or another process
// has the core, so that a short measurement of computing speed is not spoilt by a preemption.

namespace dozez::platform {

// Seconds of CPU time the calling thread has used, from an arbitrary origin.
double thread_cpu_seconds();

}  // namespace dozez::platform
