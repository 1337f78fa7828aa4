/*
 * Supplies the values fixed at build time. The support address and the public key come from
 * compile definitions that the #error checks require. The text table is a function-local static
 * built on the first call, with the support address spliced into one text. The code identity is
 * parsed once from the key definition and returned by reference on every call.
 */
#include "shell/start/ReleaseBuildConfiguration.h"

#include <string>

#ifndef TB_RELEASE_PUBLIC_KEY
#error "TB_RELEASE_PUBLIC_KEY must hold the bundle's public key, or be empty"
#endif
#ifndef TB_SUPPORT_ADDRESS
#error "TB_SUPPORT_ADDRESS must name the support web address"
#endif

namespace tb::ReleaseBuildConfiguration {

std::string_view supportAddress() {
  // The definition must expand to a string literal for this return to compile.
  return TB_SUPPORT_ADDRESS;
}

// C++ runs the static's initializer once, even with concurrent first calls, so the concatenation
// in the first entry runs only then.
const CopyValues& setupCopy() {
  // Plain ASCII throughout: every "..." is three full stops.
  static const CopyValues table{
      {"application_unavailable",
       "Harrowmint could not continue. Close this window and contact support at " +
           std::string(supportAddress()) +
           ". Python is included with Tallowbrook; you do not need to install it. Leave your "
           "library files in place."},
      {"attention", "Library setup needs attention. Some files may have been created. Leave them "
                    "in place for inspection."},
      {"cancel", "Cancel"},
      {"checking", "Checking location..."},
      {"choose", "Choose folder..."},
      {"close", "Close"},
      {"closing", "Closing Harrowmint..."},
      {"closing_delayed", "Harrowmint is still finishing. Keep your library drive connected."},
      {"closing_unproven",
       "Harrowmint could not confirm a normal shutdown. Keep your library drive connected."},
      {"complete", "Library created."},
      {"confirm", "Confirm"},
      {"create", "Create library"},
      {"creating", "Creating library..."},
      {"default_name", "Harrowmint Library"},
      {"destination_label", "New library"},
      {"drive_missing", "Reconnect the selected drive, then review the location again."},
      {"export_failed", "The export could not be saved. Any incomplete file was left in place."},
      {"export_location", "Choose a writable folder outside the app."},
      {"export_name", "Harrowmint Export"},
      {"export_new_name", "Choose a new filename. Existing files will not be replaced."},
      {"heading", "Your library"},
      {"hide", "Hide"},
      {"location_error",
       "This location could not be verified. Choose another location or reconnect the drive."},
      {"move_library", "Move Library..."},
      {"name_label", "Library name"},
      {"no_location", "No location selected"},
      {"opening", "Loading, this may take a few moments."},
      {"parent_label", "Location"},
      {"picker_prompt", "Choose"},
      {"picker_title", "Library location"},
      {"review", "Review location"},
      {"save_export", "Save export"},
      {"session_limit", "This setup session reached its limit before library creation. Close this "
                        "window, then reopen Tallowbrook to choose a location."},
      {"setup_attention", "Setup could not continue. Close this window and leave any setup files "
                          "in place for inspection."},
      {"title", "Harrowmint"},
  };
  // Callers keep this reference for the life of the process, so the table must stay a static and
  // not a local.
  return table;
}

const ReleaseCodeIdentity& codeIdentity() {
  // fromHex runs on the first call only. Later calls return the same object, whatever the parse
  // produced.
  static const ReleaseCodeIdentity identity = ReleaseCodeIdentity::fromHex(TB_RELEASE_PUBLIC_KEY);
  return identity;
}

} // namespace tb::ReleaseBuildConfiguration
