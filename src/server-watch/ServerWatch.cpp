// server-watch: the one place from which the application server gets its SIGINT, so that it gets
// exactly one however the shell ends. The shell starts it just before the server and sends its
// stop through it; when the shell's process ends without a stop (killed, its display gone), the
// end of file of the channel makes it send the interrupt instead. A death signal cannot do this:
// the kernel sends it again at every hand-over of the orphan between the shell's ending threads,
// and it stays armed after the stop's own interrupt.
//
// Started by the shell with the channel on descriptor 3 (see ServerWatchChannel.h), /dev/null on
// 0 to 2, nothing else open and an empty environment. Single-threaded, on the C library alone.
#include "shell/server/ServerWatchChannel.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace tb::ServerWatchChannel;

void interruptServer(int server) {
  // Through the pidfd: never a process that reused the server's number.
  syscall(SYS_pidfd_send_signal, server, SIGINT, nullptr, 0U);
}

// One message of the channel: its byte, or 0 once nothing more can come (the end of file when the
// shell's process has ended; a failed read is taken the same way rather than spun on). The first
// descriptor a message carries goes to `server` while it holds none; any other is closed.
char receive(int& server) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received = 0;
  do {
    received = recvmsg(watcherDescriptor, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0)
    return 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
      continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t index = 0; index < count; ++index) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(header) + index * sizeof(int), sizeof passed);
      if (byte == serverMessage && server < 0)
        server = passed;
      else
        close(passed);
    }
  }
  return received == 1 ? byte : 0;
}

} // namespace

int main() {
  // The shell starts this in a process group of its own, out of reach of what a terminal sends to
  // the shell's. Signals meant for the program as a whole can still come here (a kill of each of
  // its processes, a session's end that signals every process it has): when they end the shell,
  // this is what must still be here to send the interrupt.
  const int groupSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE};
  for (int signal : groupSignals)
    std::signal(signal, SIG_IGN);

  int server = -1;
  bool shellEnded = false;
  bool asked = false;
  bool interrupted = false;
  for (;;) {
    pollfd watched[2];
    nfds_t count = 0;
    if (server >= 0)
      watched[count++] = {server, POLLIN, 0};
    if (!shellEnded)
      watched[count++] = {watcherDescriptor, POLLIN, 0};
    // The shell ended before a server was handed over: no server was started.
    if (count == 0)
      return 0;
    if (poll(watched, count, -1) < 0) {
      if (errno == EINTR)
        continue;
      return 1;
    }
    // The server has ended: there is nothing left to interrupt, whatever else came.
    if (server >= 0 && watched[0].revents != 0)
      return 0;
    if (shellEnded || watched[count - 1].revents == 0)
      continue;
    const char message = receive(server);
    if (message == 0) {
      shellEnded = true;
      asked = true;
    } else if (message == interruptMessage) {
      asked = true;
    }
    if (asked && server >= 0 && !interrupted) {
      interrupted = true;
      interruptServer(server);
    }
  }
}
