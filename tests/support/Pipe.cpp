/*
 * Owns both ends of one non-blocking pipe; each end is closed at most once, by its close method or
 * the destructor, and then holds -1.
 */
#include "support/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace tb {

Pipe::Pipe() {
  int fds[2];
  // When pipe2 fails, both ends stay -1, so valid() is false.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    reader_ = fds[0];
    writer_ = fds[1];
  }
}

Pipe::~Pipe() {
  closeReader();
  closeWriter();
}

bool Pipe::write(const std::string& bytes) {
  return ::write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string Pipe::readOne() {
  char byte;
  auto n = ::read(reader_, &byte, 1);
  return n == 1 ? std::string(1, byte) : n == 0 ? "eof" : "none";
}

void Pipe::closeWriter() {
  if (writer_ >= 0)
    ::close(writer_);
  writer_ = -1;
}

void Pipe::closeReader() {
  if (reader_ >= 0)
    ::close(reader_);
  reader_ = -1;
}

} // namespace tb
