/*
 * Supplies one fixed move text table and the validated copy built from it. The table is a
 * function-local static, so it is built on first use and lives until exit. libraryMoveTexts runs
 * it through LibraryMoveCopy::make on every call and stops the program when validation fails.
 */
#pragma once

// A move text table as a startup profile would hold it, for tests and window pictures.

#include "move/LibraryMoveCopy.h"
#include "platform/MainThread.h"

namespace tb {

// The returned reference stays valid for every caller, since the static outlives them all.
inline const CopyValues& libraryMoveTextValues() {
  static const CopyValues values{
      {"title", "Move Library"},
      {"parent", "New location"},
      {"name", "Library name"},
      {"default_name", "Harrowmint Library"},
      {"choose", "Choose folder..."},
      {"review", "Review move"},
      {"checking", "Checking the move..."},
      {"source", "From"},
      {"destination", "To"},
      {"size", "Size"},
      {"copy", "Move library"},
      {"resume", "Resume move"},
      {"discard", "Discard earlier copy"},
      {"cancel", "Cancel"},
      {"close", "Close"},
      {"copying", "Copying library..."},
      {"verifying", "Verifying the copy..."},
      {"opening", "Opening the moved library..."},
      {"complete", "Library moved. Close this window to reopen Harrowmint."},
      {"attention", "The move needs attention. Your library was left where it was."},
      {"busy", "The library is in use. Close what uses it, then try again."},
      {"unproven", "The move could not be confirmed. Leave both folders in place and contact "
                   "support."},
      {"keep_original", "Your library stays where it is; the moved copy is opened once it has "
                        "been verified."},
      {"original_changed", "The library changed after the earlier copy began. Discard that copy "
                           "to start again."},
  };
  return values;
}

inline LibraryMoveCopy libraryMoveTexts() {
  auto copy = LibraryMoveCopy::make(libraryMoveTextValues());
  // A failure here ends the whole test run rather than one test, because no test gets a table it
  // could use.
  if (!copy)
    stopProgram("the move texts for tests do not validate");
  return *copy;
}

} // namespace tb
