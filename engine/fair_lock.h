// A lock that serves its waiters first come, first served, hands over in a
// fraction of a microsecond when the next waiter is awake, and lends a
// waiting real-time thread's priority to a holder that runs below it.
//
// A plain mutex lets a thread that unlocks and at once locks again take the
// lock back ahead of threads already asleep on it, so a thread rendering
// chunk after chunk can starve the others for whole periods. Here every
// thread takes a ticket and the lock serves the tickets in order. A waiter
// first spins (the lock is held for one kernel chunk, tens of microseconds),
// then sleeps; every unlock wakes the next tickets early, so that they spin
// again by the time their turn comes: a handover to a sleeping thread costs a
// wake-up, which can take longer than the chunk itself.
//
// Priority: a holder that is not a real-time thread (in practice the main
// thread creating or destroying an instance) also holds a
// priority-inheritance mutex for as long as it holds the lock, and a
// real-time waiter that has to sleep queues on that mutex, so the holder runs
// at the waiter's priority until it lets go and cannot be held up by
// middle-priority work in between. Real-time holders skip that mutex: among
// audio threads of one priority there is nothing to lend.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace norve {

class FairLock {
 public:
  FairLock() noexcept;
  ~FairLock();
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  void lock() noexcept;
  void unlock() noexcept;

  // False where the system refused a priority-inheritance mutex; the lock is
  // still fair, but lends no priority.
  bool inheritsPriority() const noexcept { return inherits_; }

 private:
  void park(uint32_t ticket) noexcept;
  void wake(uint32_t bits) noexcept;
  bool holderIsRealTime() noexcept;

  // What the last holders' priorities were, so that taking the lock costs no
  // system call; read and written only by the holder.
  struct HolderNote {
    pthread_t thread;
    uint32_t uses;
    bool realTime;
    bool valid;
  };
  static constexpr int kHolderNotes = 16;

  std::atomic<uint32_t> next_{0};
  alignas(64) std::atomic<uint32_t> serving_{0};
  // Raised at every change a sleeping waiter must see; sleepers wait on it.
  std::atomic<uint32_t> wakeups_{0};
  std::atomic<uint32_t> parked_{0};
  // True while a holder below real-time priority holds `inherit_`.
  std::atomic<bool> lending_{false};
  bool holderTookInherit_ = false;  // the holder's own note
  HolderNote holders_[kHolderNotes] = {};
  uint32_t nextHolderNote_ = 0;
  pthread_mutex_t inherit_;
  bool inherits_ = false;
};

}  // namespace norve
