#pragma once

// What the shell and the server's watcher (server-watch, shipped beside the interpreter in
// Contents/MacOS) say to each other. The channel is a SOCK_SEQPACKET socket pair: the watcher gets
// its end as descriptor 3; the other end stays in the shell alone, close-on-exec, so its end of
// file tells the watcher that the shell's process has ended. Each message is one byte:
// - serverMessage, carrying one descriptor (SCM_RIGHTS): the server's pidfd. The server's child
//   sends it itself, between its start and its exec, while it still holds a copy of the shell's
//   end: the watcher cannot see the end of file before it has the pidfd.
// - interruptMessage: the shell's stop; the watcher sends the server its one SIGINT now.
// At the end of file the watcher sends the interrupt if it has sent none; it never sends a second
// one, and it exits once the server has ended (its pidfd readable), or at once at an end of file
// that came before any pidfd.

namespace tb::ServerWatchChannel {

// Nothing of the shell's name: a kill by name (pkill NAME) takes every process whose name contains
// NAME, and this one must outlive a kill of the shell.
inline constexpr const char* programName = "server-watch";
inline constexpr int watcherDescriptor = 3;
inline constexpr char serverMessage = 'p';
inline constexpr char interruptMessage = 'i';

} // namespace tb::ServerWatchChannel
