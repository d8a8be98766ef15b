#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread.h"

namespace mirlot::platform {

bool SetRealtimePriority() {
  // Below the maximum, which is left to the kernel's own watchdog threads.
  sched_param p{};
  p.sched_priority = sched_get_priority_max(SCHED_FIFO) - 20;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) return true;
  // Nice values are per thread on Linux: the thread id targets this thread only.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice = -20; nice < 0; nice += 5) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
  }
  return false;
}

}  // namespace mirlot::platform
