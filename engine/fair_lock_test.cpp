#include "fair_lock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using norve::FairLock;

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Fields of /proc/self/task/<tid>/stat after the command name: [0] is the
// state letter, [15] the scheduling priority the kernel uses now (negative
// for a real-time priority, boosted ones included).
std::vector<std::string> statFields(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  return fields;
}

// Waits until the thread sleeps (in these tests: it is queued on the lock).
bool waitUntilAsleep(pid_t tid) {
  for (int i = 0; i < 5000; ++i) {
    auto f = statFields(tid);
    if (!f.empty() && f[0] == "S") {
      // Asleep twice in a row, a millisecond apart, is asleep on the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      f = statFields(tid);
      if (!f.empty() && f[0] == "S") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Starts a thread that takes the lock, notes its number and lets go, and
// returns once that thread is asleep waiting for the lock.
std::thread queueWaiter(FairLock& lock, std::mutex& orderMutex, std::vector<int>& order, int number) {
  std::atomic<pid_t> tid{0};
  std::thread t([&lock, &orderMutex, &order, &tid, number] {
    tid = threadId();
    std::lock_guard<FairLock> held(lock);
    std::lock_guard<std::mutex> g(orderMutex);
    order.push_back(number);
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntilAsleep(tid.load())) << "waiter " << number;
  return t;
}

TEST(FairLock, WaitersAreServedInTheOrderTheyCame) {
  FairLock lock;
  ASSERT_TRUE(lock.inheritsPriority());
  std::mutex orderMutex;
  std::vector<int> order;
  lock.lock();
  std::vector<std::thread> waiters;
  for (int n = 0; n < 5; ++n) waiters.push_back(queueWaiter(lock, orderMutex, order, n));
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FairLock, AThreadThatLetsGoCannotTakeItBackAheadOfAWaiter) {
  // A renderer unlocks after one chunk and locks again for the next at once;
  // an unfair lock gives it back to the renderer and starves the waiter.
  FairLock lock;
  std::mutex orderMutex;
  std::vector<int> order;
  lock.lock();
  std::thread waiter = queueWaiter(lock, orderMutex, order, 1);
  lock.unlock();
  lock.lock();
  {
    std::lock_guard<std::mutex> g(orderMutex);
    order.push_back(0);
  }
  lock.unlock();
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

TEST(FairLock, AWaitingRealTimeThreadLendsItsPriorityToTheHolder) {
  FairLock lock;
  std::atomic<pid_t> holder{0};
  std::atomic<bool> release{false};
  std::thread h([&] {
    holder = threadId();
    std::lock_guard<FairLock> held(lock);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (holder.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(waitUntilAsleep(holder.load()));  // holds the lock, sleeping
  const std::string normal = statFields(holder.load()).at(15);

  std::atomic<int> started{0};  // 1: real time and queued, -1: not allowed
  std::thread audio([&] {
    sched_param p{};
    p.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
      started = -1;
      return;
    }
    started = 1;
    std::lock_guard<FairLock> held(lock);
  });
  while (started.load() == 0) std::this_thread::yield();
  if (started.load() < 0) {
    release = true;
    h.join();
    audio.join();
    GTEST_SKIP() << "no permission for a real-time thread here";
  }
  // The boost takes effect once the audio thread is queued on the lock.
  std::string boosted = normal;
  for (int i = 0; i < 5000 && boosted == normal; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    boosted = statFields(holder.load()).at(15);
  }
  release = true;
  h.join();
  audio.join();
  EXPECT_GE(std::stoi(normal), 0);
  EXPECT_LT(std::stoi(boosted), 0) << "the holder ran at " << boosted << " while a real-time thread waited";
}

TEST(FairLockThreads, LetsOneThreadInAtATime) {
  FairLock lock;
  long counter = 0;  // plain on purpose: a race here is the fault
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard<FairLock> held(lock);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 6 * 1000);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace

namespace {

TEST(FairLockThreads, SleepingWaitersAreAllWokenInTurn) {
  // Holds longer than a waiter spins, so every waiter goes to sleep and each
  // unlock must wake the right one; half the threads run at a real-time
  // priority where that is allowed, so both ways of sleeping are taken. A
  // lost wake-up hangs here.
  FairLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 1) {
        sched_param p{};
        p.sched_priority = 5;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // may be refused
      }
      for (int i = 0; i < 40; ++i) {
        std::lock_guard<FairLock> held(lock);
        ++counter;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 6 * 40);
}

}  // namespace
