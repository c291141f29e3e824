// Threads that work behind the serving threads (the writer, the etcd mirror) give way to them.
#pragma once

namespace store {

// Moves the calling thread to SCHED_BATCH at a niceness 10 above the one it started with
// (that of the thread that made it, as the serving threads have; at most 19): the scheduler
// neither lets its wake-ups preempt a serving thread nor gives it more than about a tenth of
// a core they want; on an idle core it runs at full speed. Best effort: a refusal leaves the
// thread as it was.
void yieldToServing();

}  // namespace store
