#pragma once

// One line from the shell to the library move helper. A plain value: LibraryMoveWire::encode
// decides whether it may be written.

#include <optional>
#include <string>
#include <utility>

namespace tb {

struct LibraryMoveRequest {
  LibraryMoveRequest(std::string id, std::string action,
                     std::optional<std::string> parent = std::nullopt,
                     std::optional<std::string> name = std::nullopt,
                     std::optional<std::string> plan = std::nullopt)
      : id(std::move(id)), action(std::move(action)), parent(std::move(parent)),
        name(std::move(name)), plan(std::move(plan)) {}

  // 32 lowercase hexadecimal digits; both requests of one attempt carry the same one.
  std::string id;
  // "choose", "copy", "cancel" or "discard".
  std::string action;
  // "choose" only: the folder that is to receive the library, and the library folder's name in it.
  std::optional<std::string> parent;
  std::optional<std::string> name;
  // The decisions only: the plan identifier of the preview they answer.
  std::optional<std::string> plan;

  friend bool operator==(const LibraryMoveRequest&, const LibraryMoveRequest&) = default;
};

} // namespace tb
