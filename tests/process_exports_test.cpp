// What an embedding host sees of the run-time's process module through the
// loaded bundle: the exit and destroy hooks it may set and the exiting flag it
// may read, and an exit that calls the host's hook before the process ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bundle_host.h"

namespace {

using plimb::bundletest::module;

using ExitHook = void (*)(double);
using DestroyHook = void (*)();

int g_hook_fd = -1;
void host_exit_hook(double code) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "exit hook %g\n", code);
  ssize_t ignored = write(g_hook_fd, line, static_cast<size_t>(n));
  (void)ignored;
}

TEST(ProcessExports, HooksAndExitingFlagAreExported) {
  auto* exit_hook = static_cast<ExitHook*>(module().symbol("tvr_process_exit_hook"));
  auto* destroy_hook = static_cast<DestroyHook*>(module().symbol("tvr_stdin_destroy_hook"));
  auto* in_exit = static_cast<uint8_t*>(module().symbol("tvr_process_in_exit"));
  ASSERT_NE(exit_hook, nullptr);
  ASSERT_NE(destroy_hook, nullptr);
  ASSERT_NE(in_exit, nullptr);
  // The library never sets them itself.
  EXPECT_EQ(*exit_hook, nullptr);
  EXPECT_EQ(*destroy_hook, nullptr);
  EXPECT_EQ(*in_exit, 0);
}

TEST(ProcessExports, ExitCallsTheHostsHookFirst) {
  auto* exit_hook = static_cast<ExitHook*>(module().symbol("tvr_process_exit_hook"));
  auto* in_exit = static_cast<uint8_t*>(module().symbol("tvr_process_in_exit"));
  auto exit_fn = reinterpret_cast<void (*)(double)>(module().symbol("tvr_process_exit"));
  ASSERT_NE(exit_hook, nullptr);
  ASSERT_NE(exit_fn, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    g_hook_fd = fds[1];
    *exit_hook = host_exit_hook;
    exit_fn(3);
    _exit(99);
  }
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(text, "exit hook 3\n");
  EXPECT_EQ(*in_exit, 0);  // only the child began to exit
}

}  // namespace
