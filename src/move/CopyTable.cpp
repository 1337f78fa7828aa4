/*
 * Looks texts up by key and checks a candidate table before any table is built. A table passes
 * only with exactly the expected key set and texts that are non-empty, at most maximumTextBytes
 * long and accepted by TextRules::isControlFree.
 */
#include "move/CopyTable.h"

#include "platform/MainThread.h"
#include "platform/TextRules.h"

#include <algorithm>

namespace tb {

const std::string& CopyTable::operator[](std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) {
    // The message names both the table and the missing key before the program stops.
    std::string message = std::string(table_) + " has no text \"" + std::string(key) + "\"";
    stopProgram(message.c_str());
  }
  return found->second;
}

bool CopyTable::admits(const CopyValues& values, const CopyKeys& keys) {
  // Both containers are sorted by std::less<>, so equal sizes plus equal keys in step mean the
  // same set; one missing key or one extra key fails here.
  if (values.size() != keys.size() ||
      !std::ranges::equal(values, keys, {},
                          [](const auto& entry) -> const std::string& { return entry.first; }))
    return false;
  return std::ranges::all_of(values, [](const auto& entry) {
    const std::string& text = entry.second;
    return !text.empty() && text.size() <= maximumTextBytes && TextRules::isControlFree(text);
  });
}

CopyKeys CopyTable::keySet(std::span<const std::string_view> keys) {
  return CopyKeys(keys.begin(), keys.end());
}

} // namespace tb
