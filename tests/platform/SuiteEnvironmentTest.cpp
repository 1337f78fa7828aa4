// The suite starts helper processes, and the shell refuses to do that as root or while it cannot
// prove it alone reaps its children; scripts/test arranges the conditions this test pins.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(SuiteEnvironment, RunsUnprivilegedWithStandardDescriptorsAndDefaultSigchld) {
  EXPECT_NE(getuid(), 0u);
  EXPECT_NE(geteuid(), 0u);
  EXPECT_EQ(getuid(), geteuid());
  EXPECT_EQ(getgid(), getegid());
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd;
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  EXPECT_EQ(current.sa_flags & SA_NOCLDWAIT, 0);
}
