#pragma once

// One decoded line of the library move helper. LibraryMoveWire has already checked its form;
// whether it fits the dialogue is the session's judgement.

#include "helpers/RecoveryFailure.h"
#include "move/LibraryMovePreview.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tb {

struct LibraryMoveReply {
  LibraryMoveReply(std::string event, std::optional<std::string> request = std::nullopt,
                   std::optional<std::string> plan = std::nullopt,
                   std::optional<LibraryMovePreview> preview = std::nullopt,
                   std::optional<std::int64_t> percent = std::nullopt,
                   std::optional<RecoveryFailure> error = std::nullopt)
      : event(std::move(event)), request(std::move(request)), plan(std::move(plan)),
        preview(std::move(preview)), percent(percent), error(error) {}

  // "ready", "preview", "copying", "verifying", "opening", "completed", "cancelled" or
  // "attention".
  std::string event;
  // The request identifier answered, and the plan; each 32 lowercase hexadecimal digits.
  std::optional<std::string> request;
  std::optional<std::string> plan;
  // "preview" only.
  std::optional<LibraryMovePreview> preview;
  // "copying" only: 0 to 100.
  std::optional<std::int64_t> percent;
  // "attention" only.
  std::optional<RecoveryFailure> error;

  friend bool operator==(const LibraryMoveReply&, const LibraryMoveReply&) = default;
};

} // namespace tb
