#pragma once

// The helper's plan for a move, as its "preview" reply carries it.

#include <cstdint>
#include <string>
#include <utility>

namespace tb {

struct LibraryMovePreview {
  LibraryMovePreview(std::string plan, std::string source, std::string destination,
                     std::int64_t bytes, std::int64_t files, bool resume, bool canCopy)
      : plan(std::move(plan)), source(std::move(source)), destination(std::move(destination)),
        bytes(bytes), files(files), resume(resume), canCopy(canCopy) {}

  // 32 lowercase hexadecimal digits; every later reply of the run must name it.
  std::string plan;
  // Where the library is now, and where it will be.
  std::string source;
  std::string destination;
  // What there is to copy; 0 or more.
  std::int64_t bytes;
  std::int64_t files;
  // An unfinished earlier copy for this move exists: "copy" resumes it, "discard" throws it away.
  bool resume;
  // Copying may go on; at least one of `resume` and `canCopy` holds.
  bool canCopy;

  friend bool operator==(const LibraryMovePreview&, const LibraryMovePreview&) = default;
};

} // namespace tb
