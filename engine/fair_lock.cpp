#include "fair_lock.h"

#include <sched.h>

namespace norve {

FairLock::FairLock() noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  inherits_ = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
              pthread_mutex_init(&mutex_, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!inherits_) pthread_mutex_init(&mutex_, nullptr);
}

FairLock::~FairLock() { pthread_mutex_destroy(&mutex_); }

void FairLock::lock() noexcept {
  // A PI futex can fail for want of kernel memory; that passes, and giving
  // up here would let two threads into a kernel domain at once.
  while (pthread_mutex_lock(&mutex_) != 0) sched_yield();
}

void FairLock::unlock() noexcept { pthread_mutex_unlock(&mutex_); }

}  // namespace norve
