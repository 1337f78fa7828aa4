/*
 * Builds the sample recovery texts from a fixed table of keys and sentences and validates them
 * through RecoveryCopy::make.
 */
#include "support/SampleRecoveryCopy.h"

#include "platform/MainThread.h"

namespace tb {

RecoveryCopy sampleRecoveryCopy() {
  auto copy = RecoveryCopy::make({
      {"title", "Recover Library Setup"},
      {"inspect", "Inspect"},
      {"choose", "Choose Library Folder..."},
      {"restart_setup", "Restart Setup"},
      {"accept_created", "Use This Library"},
      {"abandoned", "The interrupted setup left no library to keep. Restart the setup to create "
                    "a new one."},
      {"created", "The interrupted setup created a library in this folder. You can keep it and "
                  "go on."},
      {"busy", "Another task is using the library. Close it and open Tallowbrook again."},
      {"attention", "The library setup needs your attention. Nothing was changed."},
      {"unproven", "Tallowbrook cannot tell whether your library was changed. Check the library "
                   "folder before you go on."},
      {"resolved", "The library setup was recovered."},
      {"close", "Close"},
  });
  // Texts that fail validation stop the program, so a test never runs with a copy that did not
  // validate; a change to the table or to the text rules must keep them valid.
  if (!copy)
    stopProgram("sampleRecoveryCopy: the sample texts break the text rules");
  return *copy;
}

} // namespace tb
