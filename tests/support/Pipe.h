#pragma once

// A non-blocking pipe for tests of read sources: the test writes and closes one end, the code
// under test watches the other.

#include <string>

namespace tb {

class Pipe {
public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return reader_ >= 0; }
  int reader() const { return reader_; }
  bool write(const std::string& bytes);
  // One byte, "eof", or "none" when nothing is pending.
  std::string readOne();
  void closeWriter();
  void closeReader();

private:
  int reader_ = -1;
  int writer_ = -1;
};

} // namespace tb
