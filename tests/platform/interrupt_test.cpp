// Deferring Ctrl-C and termination requests around a step that must finish.
#include "platform/interrupt.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tarnwick {
namespace {

// In a child process: raises signo inside a deferral, then reports through
// its exit status whether it got past the deferred step (it must), and is
// then ended by the signal once the deferral is over.
TEST(InterruptDeferral, ARequestDuringTheStepTakesEffectAfterIt) {
  for (int signo : {SIGINT, SIGTERM}) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFds[0]);
      {
        platform::InterruptDeferral deferral;
        ::kill(::getpid(), signo);
        // Still running: the step completes.
        (void)!::write(pipeFds[1], "done", 4);
      }
      (void)!::write(pipeFds[1], "after", 5);  // never reached
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    char buffer[16] = {};
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_STREQ(buffer, "done");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signo);
  }
}

}  // namespace
}  // namespace tarnwick
