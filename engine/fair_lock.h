// A lock that serves its waiters in the order they came and lends a waiting
// real-time thread's priority to the thread that holds it.
//
// A plain mutex lets a thread that unlocks and at once locks again take the
// lock back ahead of threads already asleep on it, so a thread rendering
// chunk after chunk can starve the others for whole periods. This one is a
// priority-inheritance mutex (a PI futex): at unlock the operating system
// hands it straight to the waiter that has waited longest among those of the
// highest priority, and nobody arriving later can take it first. Threads of
// equal priority are therefore served first come, first served; a real-time
// audio thread goes ahead of normal ones, and while it waits the holder runs
// at its priority, so a main thread inside a kernel call cannot be preempted
// by middle-priority work while an audio thread waits for it.
#pragma once

#include <pthread.h>

namespace norve {

class FairLock {
 public:
  FairLock() noexcept;
  ~FairLock();
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  void lock() noexcept;
  void unlock() noexcept;

  // False only where the system refused a priority-inheritance mutex; the
  // lock is then a plain mutex (still correct, no longer fair).
  bool inheritsPriority() const noexcept { return inherits_; }

 private:
  pthread_mutex_t mutex_;
  bool inherits_ = false;
};

}  // namespace norve
