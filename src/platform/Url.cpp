/*
 * Builds and takes apart URLs. `parse` first refuses any byte that is not printable ASCII and any
 * broken percent escape. It then cuts off the scheme, the fragment and the query, in that order,
 * and splits an authority after "//" into user information, a host or bracketed literal, and a
 * port; whatever remains is the encoded path. `fileWithPath` goes the other way, percent-encoding
 * path bytes. `pathBytes` and `path` undo that encoding for either source. The helpers in the
 * unnamed namespace are byte-level ASCII tests that these steps share.
 */
#include "platform/Url.h"

#include "platform/HexDigit.h"
#include "platform/TextRules.h"

namespace tb {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(char c) {
  switch (c) {
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
    return true;
  default:
    return false;
  }
}

// Characters of a host name or of user information (':' separates user and password there).
bool allAuthorityCharacters(std::string_view text, bool colonAllowed) {
  for (const char c : text) {
    if (!(isUnreserved(c) || isSubDelimiter(c) || c == '%' || (colonAllowed && c == ':'))) {
      return false;
    }
  }
  return true;
}

// Space is refused too. Bytes from 0x80 up fail one test or the other whether `char` is signed
// (they are negative, so at most 0x20) or unsigned (at least 0x7F).
bool allPrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7F) {
      return false;
    }
  }
  return true;
}

bool wellFormedEscapes(std::string_view text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '%') {
      // A '%' needs two more bytes: "%4" at the end of the text fails because index 0 plus 2
      // reaches its size of 2.
      if (index + 2 >= text.size()) {
        return false;
      }
      if (hexDigitValue(text[index + 1]) < 0 || hexDigitValue(text[index + 2]) < 0) {
        return false;
      }
      index += 2;
    }
  }
  return true;
}

// Assumes escapes were checked by `wellFormedEscapes` or produced by `percentEncodedPath`; each
// "%XY" becomes one byte, so "%2F" yields "/".
std::string percentDecoded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '%' && index + 2 < text.size()) {
      result.push_back(
          static_cast<char>(hexDigitValue(text[index + 1]) * 16 + hexDigitValue(text[index + 2])));
      index += 2;
    } else {
      result.push_back(text[index]);
    }
  }
  return result;
}

// Keeps the characters a path segment may hold literally, and "/"; encodes every other byte.
std::string percentEncodedPath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(path.size());
  for (const char c : path) {
    // '%' itself is encoded (as "%25"), so decoding gives back the exact bytes. Other examples: a
    // space becomes "%20" and byte 0xC3 becomes "%C3".
    if (isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/') {
      result.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      result.push_back('%');
      result.push_back(digits[byte >> 4]);
      result.push_back(digits[byte & 0x0F]);
    }
  }
  return result;
}

// Folds only A to Z, so bytes outside ASCII compare exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t index = 0; index < a.size(); ++index) {
    char left = a[index];
    char right = b[index];
    if (left >= 'A' && left <= 'Z') {
      left = static_cast<char>(left - 'A' + 'a');
    }
    if (right >= 'A' && right <= 'Z') {
      right = static_cast<char>(right - 'A' + 'a');
    }
    if (left != right) {
      return false;
    }
  }
  return true;
}

// An empty port is no port; anything but up to five digits of at most 65535 is refused.
bool parsePort(std::string_view digits, std::optional<std::uint16_t>& port) {
  port.reset();
  if (digits.empty()) {
    return true;
  }
  // Capping the input at five digits keeps `value` at most 99999, so the loop cannot overflow
  // before the range check. For example, "65536" passes this cap and is refused below.
  if (digits.size() > 5) {
    return false;
  }
  unsigned value = 0;
  for (const char c : digits) {
    if (!isDigit(c)) {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

} // namespace

Url Url::fileWithPath(std::string_view path) {
  Url url;
  url.scheme_ = "file";
  url.encodedPath_ = percentEncodedPath(path);
  if (path.empty() || path.front() == '/') {
    // An empty rather than absent host marks the URL as having an authority, and `isFileUrl`
    // accepts it either way.
    url.host_ = std::string();
    url.text_ = "file://" + url.encodedPath_;
  } else {
    // A relative path stays relative (a rootless URL path) rather than being joined to a
    // working directory; the path checks then refuse it.
    url.text_ = "file:" + url.encodedPath_;
  }
  return url;
}

std::optional<Url> Url::parse(std::string_view text) {
  if (!allPrintableAscii(text) || !wellFormedEscapes(text)) {
    return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text.front())) {
    return std::nullopt;
  }
  // The scheme must start with a letter and may then hold only letters, digits, '+', '-' and '.'.
  for (const char c : text.substr(0, colon)) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
  }

  Url url;
  url.text_ = std::string(text);
  url.scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is split off before the query, so a '?' after '#' stays in the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority ends at the first '/'. With none, the path is empty, since the query and
    // fragment are already removed.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
      const std::string_view userInformation = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // Only one '@' may occur. The user information is split at its first ':', and the password
      // is present, possibly empty, only when that colon is.
      if (authority.find('@') != std::string_view::npos ||
          !allAuthorityCharacters(userInformation, true)) {
        return std::nullopt;
      }
      const std::size_t separator = userInformation.find(':');
      url.user_ = std::string(userInformation.substr(0, separator));
      if (separator != std::string_view::npos) {
        url.password_ = std::string(userInformation.substr(separator + 1));
      }
    }

    std::string_view portText;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      const std::string_view literal = authority.substr(1, close - 1);
      if (literal.empty()) {
        return std::nullopt;
      }
      for (const char c : literal) {
        // A bracketed literal may hold only hex digits, ':' and '.'; an empty one such as "[]" is
        // refused.
        if (!(hexDigitValue(c) >= 0 || c == ':' || c == '.')) {
          return std::nullopt;
        }
      }
      url.host_ = std::string(literal);
      const std::string_view after = authority.substr(close + 1);
      // After ']' only ":port" may follow.
      if (!after.empty()) {
        if (after.front() != ':') {
          return std::nullopt;
        }
        portText = after.substr(1);
      }
    } else {
      const std::size_t separator = authority.find(':');
      const std::string_view host = authority.substr(0, separator);
      if (!allAuthorityCharacters(host, false)) {
        return std::nullopt;
      }
      url.host_ = std::string(host);
      if (separator != std::string_view::npos) {
        portText = authority.substr(separator + 1);
      }
    }
    if (!parsePort(portText, url.port_)) {
      return std::nullopt;
    }
  }

  url.encodedPath_ = std::string(rest);
  return url;
}

bool Url::isFileUrl() const {
  // Any user, password or port rules the URL out. An absent host, as in "file:/a", counts as
  // local.
  return equalsIgnoringAsciiCase(scheme_, "file") && !user_ && !password_ && !port_ &&
         (!host_ || host_->empty() || equalsIgnoringAsciiCase(*host_, "localhost"));
}

std::string Url::pathBytes() const {
  std::string decoded = percentDecoded(encodedPath_);
  // Keeps "/" itself but turns "/a/" into "/a". Only one slash is dropped, so "/a//" becomes
  // "/a/".
  if (decoded.size() > 1 && decoded.back() == '/') {
    decoded.pop_back();
  }
  return decoded;
}

std::optional<std::string> Url::path() const {
  std::string decoded = pathBytes();
  // The same bytes as `pathBytes`, withheld when they are not valid UTF-8 under the strict rules
  // of `TextRules`.
  if (!TextRules::isValidUtf8(decoded)) {
    return std::nullopt;
  }
  return decoded;
}

} // namespace tb
