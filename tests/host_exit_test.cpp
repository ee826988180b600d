// A host that tears the plug-in down from its own exit handlers: the bundle's
// statics must outlive every call a host can still make. Each case runs
// plimb-exit-host (tests/exit_host_main.cpp), which returns from main with
// processor, controller and an attached editor view still open, and checks
// that the process ends with status 0 and no signal.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <string>

extern char** environ;

namespace {

struct Ending {
  bool exited = false;
  int status = -1;
  int signal = 0;
};

Ending runExitHost(const char* mode) {
  Ending e;
  const char* argv[] = {PLIMB_EXIT_HOST, mode, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, PLIMB_EXIT_HOST, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return e;
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) return e;
  if (WIFEXITED(raw)) {
    e.exited = true;
    e.status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    e.signal = WTERMSIG(raw);
  }
  return e;
}

TEST(HostExit, TeardownFromTheHostsExitHandlersEndsCleanly) {
  for (const char* mode : {"global", "atexit"}) {
    SCOPED_TRACE(mode);
    const Ending e = runExitHost(mode);
    EXPECT_EQ(e.signal, 0) << "killed by " << (e.signal != 0 ? strsignal(e.signal) : "");
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
  }
}

}  // namespace
