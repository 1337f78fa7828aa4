#pragma once

// A URL as the shell uses it: folders are file URLs (built from a path or parsed from a "file:"
// URL a chooser gives), the application page and links are http(s) URLs split into components.
// Only absolute URLs with a scheme are parsed, and only printable ASCII is accepted: the web view
// and the file chooser hand over URLs already percent-encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

class Url {
public:
  // The file URL of a file-system path. The path is taken byte for byte (no link resolved, no
  // working directory applied); bytes that cannot stand in a URL are percent-encoded.
  static Url fileWithPath(std::string_view path);

  // Parses an absolute URL ("file:///a/b", "http://127.0.0.1:5059/", "https://example.com/x").
  // No value for a missing scheme, a malformed authority, a port above 65535, a broken
  // percent escape, or any byte that is not printable ASCII.
  static std::optional<Url> parse(std::string_view text);

  // A local file: scheme "file" (any letter case) with an empty or "localhost" host and no user,
  // password or port. A file URL naming another machine is not one, since its path is not ours.
  bool isFileUrl() const;

  // The path as text: percent-decoding undone and one trailing "/" dropped unless the path is
  // "/" itself. No value when the decoded bytes are not valid UTF-8.
  std::optional<std::string> path() const;
  // The same path as raw bytes, for handing to the file system.
  std::string pathBytes() const;

  // Components as written, percent-encoding kept. The scheme keeps its letter case.
  const std::string& scheme() const { return scheme_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // Present when the URL has an authority ("//"); an IPv6 literal comes without its brackets.
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<std::uint16_t>& port() const { return port_; }
  const std::string& encodedPath() const { return encodedPath_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL as text.
  const std::string& string() const { return text_; }

  bool operator==(const Url&) const = default;

private:
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string encodedPath_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

} // namespace tb
