// The cadence clock: a repeating timer that asks a callback, about 30 times a
// second, to poll the processor for transport and feed data.
//
// Thread rule. A clock belongs to the thread that started it (for the
// controller: the host's main thread, in initialize). Its timer is a kernel
// timer (timerfd) that only counts expirations; nothing ever runs on another
// thread. The callback runs only inside norveRunDueCadenceTicks called on the
// owning thread, which runs the callback of each of that thread's clocks whose
// interval has passed once (intervals missed in between fold into that one
// tick, as a run-loop timer that fell behind does). Calls on any other thread
// run nothing of it. So a clock never touches its callback's object
// concurrently with that object's other calls, and a test that never pumps
// sees no ticks at all.
//
// On a host without a run loop of ours, the code that owns the main thread
// (a host, a test harness) pumps the clocks from its event loop;
// norveCadenceClockFd gives the timer's descriptor, readable while a tick is
// due, for a loop that waits on descriptors.
#pragma once

#include <cstddef>

extern "C" {

// A cadence callback: a plain function taking the user data it was started
// with.
typedef void (*NorveCadenceCallback)(void* userData);

// Starts a repeating clock owned by the calling thread. The interval is used
// when it is above 0; 0, a negative value or NaN give 1/30 s. Answers the
// clock's handle, or null for a null callback (or when no timer can be
// made). Never throws.
void* norveStartCadenceClock(NorveCadenceCallback callback, void* userData, double intervalSeconds);

// Stops the clock and frees it; its callback never runs again. A null handle,
// and a handle already stopped, are ignored. Call it on the owning thread
// (from inside the clock's own callback too). Never throws.
void norveStopCadenceClock(void* handle);

// Runs the callback once for each clock owned by the calling thread whose
// interval has passed since its last tick, and answers how many ran. A
// callback may start or stop clocks, its own included. Never throws.
int norveRunDueCadenceTicks(void);

// The descriptor of the clock's timer (readable while a tick is due), or -1
// for a null or stopped handle. Only for waiting on; reading it is the
// clock's business.
int norveCadenceClockFd(void* handle);

}  // extern "C"

namespace norve {

// The interval a running clock ticks at, in seconds; 0 for a null or stopped
// handle.
double cadenceClockIntervalSeconds(void* handle) noexcept;

}  // namespace norve
