#include "cadence_clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kDefaultIntervalSeconds = 1.0 / 30.0;
// Bounds that keep the conversion to a timespec defined: below a microsecond
// a timer would spin, and a zero interval would disarm it.
constexpr double kMinIntervalSeconds = 1e-6;
constexpr double kMaxIntervalSeconds = 86400.0 * 365.0;

struct Clock {
  uint64_t serial = 0;  // never reused, so a stopped clock is never mistaken for a new one
  std::thread::id owner;
  NorveCadenceCallback callback = nullptr;
  void* userData = nullptr;
  double interval = 0.0;
  int fd = -1;
};

// Every running clock of the process. The lock guards the list only; no
// callback runs while it is held, so a callback may start and stop clocks.
// Both are made once and never destroyed: a host may stop its clocks from its
// own exit handlers or static destructors, after this image's statics would
// have been destroyed.
std::mutex& clocksLock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::vector<std::unique_ptr<Clock>>& clocks() {
  static std::vector<std::unique_ptr<Clock>>& list = *new std::vector<std::unique_ptr<Clock>>;
  return list;
}
uint64_t nextSerial = 1;

timespec toTimespec(double seconds) {
  timespec t{};
  const double whole = std::floor(seconds);
  t.tv_sec = static_cast<time_t>(whole);
  t.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (t.tv_nsec > 999999999L) t.tv_nsec = 999999999L;
  if (t.tv_sec == 0 && t.tv_nsec == 0) t.tv_nsec = 1;
  return t;
}

// A handle is the clock's serial, not its address: a stale handle then
// names no clock at all rather than whichever clock took its memory.
void* handleOf(uint64_t serial) { return reinterpret_cast<void*>(static_cast<uintptr_t>(serial)); }
uint64_t serialOf(void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

Clock* findBySerial(uint64_t serial) {
  for (const std::unique_ptr<Clock>& c : clocks())
    if (c->serial == serial) return c.get();
  return nullptr;
}

// True once an interval has passed since the last tick; takes the count, so
// that missed intervals make one tick.
bool takeDue(const Clock& c) {
  uint64_t expirations = 0;
  for (;;) {
    const ssize_t got = ::read(c.fd, &expirations, sizeof expirations);
    if (got == static_cast<ssize_t>(sizeof expirations)) return expirations > 0;
    if (got < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: nothing due
  }
}

}  // namespace

extern "C" void* norveStartCadenceClock(NorveCadenceCallback callback, void* userData, double intervalSeconds) {
  if (callback == nullptr) return nullptr;
  try {
    double interval = intervalSeconds > 0.0 ? intervalSeconds : kDefaultIntervalSeconds;  // NaN is not above 0
    if (interval < kMinIntervalSeconds) interval = kMinIntervalSeconds;
    if (interval > kMaxIntervalSeconds) interval = kMaxIntervalSeconds;

    auto clock = std::make_unique<Clock>();
    clock->owner = std::this_thread::get_id();
    clock->callback = callback;
    clock->userData = userData;
    clock->interval = interval;
    clock->fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (clock->fd < 0) return nullptr;
    itimerspec timer{};
    timer.it_interval = toTimespec(interval);
    timer.it_value = timer.it_interval;
    if (::timerfd_settime(clock->fd, 0, &timer, nullptr) != 0) {
      ::close(clock->fd);
      return nullptr;
    }

    std::lock_guard<std::mutex> lock(clocksLock());
    clock->serial = nextSerial++;
    const int fd = clock->fd;
    void* handle = handleOf(clock->serial);
    try {
      clocks().push_back(std::move(clock));
    } catch (...) {
      ::close(fd);
      return nullptr;
    }
    return handle;
  } catch (...) {
    return nullptr;
  }
}

extern "C" void norveStopCadenceClock(void* handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> lock(clocksLock());
  std::vector<std::unique_ptr<Clock>>& list = clocks();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->serial != serialOf(handle)) continue;
    ::close((*it)->fd);
    list.erase(it);
    return;
  }
}

extern "C" int norveRunDueCadenceTicks(void) {
  int ran = 0;
  try {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(clocksLock());
    std::vector<uint64_t> mine;
    for (const std::unique_ptr<Clock>& c : clocks())
      if (c->owner == self) mine.push_back(c->serial);
    for (uint64_t serial : mine) {
      // An earlier callback may have stopped this clock.
      const Clock* c = findBySerial(serial);
      if (c == nullptr || !takeDue(*c)) continue;
      const NorveCadenceCallback callback = c->callback;
      void* userData = c->userData;
      lock.unlock();
      callback(userData);
      ++ran;
      lock.lock();
    }
  } catch (...) {
    // Only the list of serials allocates; what ran, ran.
  }
  return ran;
}

extern "C" int norveCadenceClockFd(void* handle) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> lock(clocksLock());
  const Clock* c = findBySerial(serialOf(handle));
  return c != nullptr ? c->fd : -1;
}

namespace norve {

double cadenceClockIntervalSeconds(void* handle) noexcept {
  if (handle == nullptr) return 0.0;
  std::lock_guard<std::mutex> lock(clocksLock());
  const Clock* c = findBySerial(serialOf(handle));
  return c != nullptr ? c->interval : 0.0;
}

}  // namespace norve
