#include "fair_lock.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace norve {

namespace {

// A waiter spins this long before it sleeps: a few kernel chunks. For the
// first part it only pauses; after that it also yields, so that a holder
// sharing its processor can run.
constexpr int64_t kSpinNanos = 100000;
constexpr int64_t kPauseNanos = 20000;

int64_t nowNanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A sleeper waits on the bit of its ticket, so an unlock wakes only the next
// few tickets instead of every sleeper.
uint32_t ticketBit(uint32_t ticket) { return 1u << (ticket & 31u); }

uint32_t* futexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Whether this thread runs at a real-time priority (a system call).
bool threadIsRealTime() {
  const int policy = sched_getscheduler(0);
  return policy == SCHED_FIFO || policy == SCHED_RR || policy == 6 /* SCHED_DEADLINE */;
}

// A holder's note is asked again after this many uses, since a host may
// raise an audio thread's priority after the thread started.
constexpr uint32_t kNoteUses = 256;

}  // namespace

FairLock::FairLock() noexcept {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  inherits_ = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
              pthread_mutex_init(&inherit_, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!inherits_) pthread_mutex_init(&inherit_, nullptr);
}

FairLock::~FairLock() { pthread_mutex_destroy(&inherit_); }

void FairLock::lock() noexcept {
  const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
  if (serving_.load(std::memory_order_acquire) != ticket) {
    int64_t start = nowNanos();
    for (uint32_t n = 1; serving_.load(std::memory_order_acquire) != ticket; ++n) {
      if ((n & 63u) == 0) {
        const int64_t waited = nowNanos() - start;
        if (waited > kSpinNanos) {
          park(ticket);
          start = nowNanos();
          continue;
        }
        if (waited > kPauseNanos) sched_yield();
      }
      cpuPause();
    }
  }
  if (inherits_ && !holderIsRealTime()) {
    // Waits at most for real-time sleepers passing through it (below).
    while (pthread_mutex_lock(&inherit_) != 0) sched_yield();
    holderTookInherit_ = true;
    lending_.store(true, std::memory_order_seq_cst);
    // Sleepers that went to sleep before they could see this must queue on
    // the mutex now.
    if (parked_.load(std::memory_order_seq_cst) > 0) {
      wakeups_.fetch_add(1, std::memory_order_seq_cst);
      wake(~0u);
    }
  }
}

void FairLock::unlock() noexcept {
  if (holderTookInherit_) {
    holderTookInherit_ = false;
    lending_.store(false, std::memory_order_seq_cst);
    pthread_mutex_unlock(&inherit_);
  }
  const uint32_t s = serving_.load(std::memory_order_relaxed) + 1;
  serving_.store(s, std::memory_order_seq_cst);
  // Either a sleeper announced itself before this load, or it reads the new
  // `serving_` and does not sleep at all.
  if (parked_.load(std::memory_order_seq_cst) > 0) {
    wakeups_.fetch_add(1, std::memory_order_seq_cst);
    // The new holder, and the two after it so they are awake when it is done.
    wake(ticketBit(s) | ticketBit(s + 1) | ticketBit(s + 2));
  }
}

void FairLock::park(uint32_t ticket) noexcept {
  parked_.fetch_add(1, std::memory_order_seq_cst);
  // An unlock or a lending that this thread's checks below miss sees it
  // parked and changes `wakeups_`, so the sleep cannot miss it.
  const uint32_t seen = wakeups_.load(std::memory_order_seq_cst);
  if (serving_.load(std::memory_order_seq_cst) != ticket) {
    if (lending_.load(std::memory_order_seq_cst) && threadIsRealTime()) {
      // Queue behind the holder on the inheriting mutex, which raises it to
      // this thread's priority; it is free again once the holder lets go.
      if (pthread_mutex_lock(&inherit_) == 0) pthread_mutex_unlock(&inherit_);
    } else {
      syscall(SYS_futex, futexWord(wakeups_), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr,
              ticketBit(ticket));
    }
  }
  parked_.fetch_sub(1, std::memory_order_seq_cst);
}

bool FairLock::holderIsRealTime() noexcept {
  const pthread_t self = pthread_self();
  for (HolderNote& n : holders_) {
    if (n.valid && pthread_equal(n.thread, self)) {
      if (++n.uses >= kNoteUses) {
        n.uses = 0;
        n.realTime = threadIsRealTime();
      }
      return n.realTime;
    }
  }
  HolderNote& n = holders_[nextHolderNote_++ % kHolderNotes];
  n = HolderNote{self, 0, threadIsRealTime(), true};
  return n.realTime;
}

void FairLock::wake(uint32_t bits) noexcept {
  syscall(SYS_futex, futexWord(wakeups_), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, bits);
}

}  // namespace norve
