#pragma once
// The processors this process may run on: its affinity mask (taskset, a container's cpuset), never
// more than the machine has, at least one. The engine sizes its thread pools and queues by it: a
// thread per machine core in a process held to fewer cores only adds preemption and wake-ups.

namespace vantorel {

int UsableCores();

}  // namespace vantorel
