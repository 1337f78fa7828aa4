#pragma once

// Where an export the page downloads may be saved: the file name the save sheet offers, and the
// location rule that keeps exports out of the application bundle and never lets one replace
// anything. The rule only looks; it never creates, writes or removes.

#include "platform/Url.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

// A refused location, reported in the error domain "Tallowbrook.Export".
enum class ExportLocationError {
  // Something already exists at the chosen path, or its absence cannot be shown.
  occupied = 1,
  // The location is not a file location, or its folder is the bundle folder or lies inside it.
  insideApplication = 2,
};

inline constexpr std::string_view exportErrorDomain = "Tallowbrook.Export";

// The text key that describes the error to the user.
std::string_view descriptionKey(ExportLocationError error);

// `suggested` unchanged when it is a usable file name: not empty, at most 240 UTF-8 bytes, valid
// UTF-8, no "/" or ":", no character 0 to 31 or 127, not "." or "..". Otherwise `fallback`. The
// name is never shortened, cleaned or given an extension.
std::string suggestedExportName(std::string_view suggested, std::string_view fallback);

// `chosen`'s folder and the bundle folder `app` are compared with symbolic links resolved; a
// folder that cannot be resolved counts as inside. The chosen entry itself, and every path in
// `workingPaths` (where the web engine writes beside it while it saves), are looked at without
// following a final link: only their absence passes.
std::expected<void, ExportLocationError>
checkExportLocation(const Url& chosen, const Url& app,
                    const std::vector<std::string>& workingPaths = {});

} // namespace tb
