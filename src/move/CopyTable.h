#pragma once

// What the four text tables of the windows share: a map from text key to text, checked once when
// it is built, and read by key afterwards. A table is admitted only when its keys are exactly the
// table's own and every text is non-empty, at most 512 UTF-8 bytes, valid UTF-8 and free of the
// control-character set (Cc and Cf, so also U+200B and U+FEFF). Texts are kept exactly as given.
// Reading a key the table does not hold is a programming error and stops the program.

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tb {

using CopyValues = std::map<std::string, std::string, std::less<>>;
using CopyKeys = std::set<std::string, std::less<>>;

class CopyTable {
public:
  static constexpr std::size_t maximumTextBytes = 512;

  const CopyValues& values() const { return values_; }
  const std::string& operator[](std::string_view key) const;

  // The common rule, for a table with the given keys.
  static bool admits(const CopyValues& values, const CopyKeys& keys);
  static CopyKeys keySet(std::span<const std::string_view> keys);

protected:
  CopyTable(std::string_view table, CopyValues values)
      : table_(table), values_(std::move(values)) {}

private:
  std::string_view table_;
  CopyValues values_;
};

} // namespace tb
