/*
 * Tests Url::parse, the component accessors, the path rules of file URLs and Url::fileWithPath.
 * Each table row runs under SCOPED_TRACE, so a failure names its row. A parsed URL must give back
 * its text unchanged from string(), and a file URL built from a path must parse back to an equal
 * Url. path() is nullopt when the decoded bytes are not UTF-8, while pathBytes() still returns
 * them.
 */
#include "platform/Url.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tb {
namespace {

using Text = std::optional<std::string>;

// isFileUrl holds only for a file scheme, in any case, with an empty or localhost authority. A
// host or user information makes it false, yet path() still decodes. path() drops one trailing
// slash, except on the root.
TEST(Url, PathsOfParsedUrls) {
  struct Case {
    const char* name;
    const char* text;
    bool fileUrl;
    Text path;
  } const cases[] = {
      {"plain file URL", "file:///a/b", true, "/a/b"},
      {"trailing slash dropped", "file:///a/b/", true, "/a/b"},
      {"only one trailing slash dropped", "file:///a/b//", true, "/a/b/"},
      {"root keeps its slash", "file:///", true, "/"},
      {"localhost", "file://localhost/a", true, "/a"},
      {"scheme in capitals", "FILE:///a", true, "/a"},
      {"no authority", "file:/a/b", true, "/a/b"},
      {"percent-decoding undone", "file:///My%20Folder/caf%C3%A9", true, "/My Folder/caf\xC3\xA9"},
      {"lower-case escapes", "file:///caf%c3%a9", true, "/caf\xC3\xA9"},
      {"encoded slash decodes", "file:///a%2Fb", true, "/a/b"},
      {"decoded bytes not UTF-8", "file:///a/%FF", true, std::nullopt},
      {"another machine", "file://server/a", false, "/a"},
      {"user in a file URL", "file://me@/a", false, "/a"},
      {"web URL", "https://example.com/x", false, "/x"},
      {"web URL without path", "https://example.com", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->isFileUrl(), c.fileUrl);
    EXPECT_EQ(url->path(), c.path);
    // string() returns the input verbatim, even for FILE in capitals, so parsing never normalizes
    // the text.
    EXPECT_EQ(url->string(), c.text);
  }
}

// Components come back raw: the scheme keeps its case, encodedPath and query keep their escapes,
// and the brackets come off an IPv6 host. An absent part is nullopt, while one that is present but
// empty is an empty string, such as a query after a bare ? or a user before a bare @. An empty
// port counts as no port.
TEST(Url, ComponentsOfParsedUrls) {
  struct Case {
    const char* name;
    const char* text;
    std::string scheme;
    Text user;
    Text password;
    Text host;
    std::optional<std::uint16_t> port;
    std::string encodedPath;
    Text query;
    Text fragment;
  } const cases[] = {
      {"application page",
       "http://127.0.0.1:5059/",
       "http",
       {},
       {},
       "127.0.0.1",
       5059,
       "/",
       {},
       {}},
      {"empty path", "http://127.0.0.1:5059", "http", {}, {}, "127.0.0.1", 5059, "", {}, {}},
      {"no port", "http://127.0.0.1/", "http", {}, {}, "127.0.0.1", {}, "/", {}, {}},
      {"empty port", "http://127.0.0.1:/", "http", {}, {}, "127.0.0.1", {}, "/", {}, {}},
      {"query",
       "http://127.0.0.1:5059/?tab=2",
       "http",
       {},
       {},
       "127.0.0.1",
       5059,
       "/",
       "tab=2",
       {}},
      {"empty query is a query",
       "http://127.0.0.1:5059/?",
       "http",
       {},
       {},
       "127.0.0.1",
       5059,
       "/",
       "",
       {}},
      {"fragment", "http://127.0.0.1:5059/#top", "http", {}, {}, "127.0.0.1", 5059, "/", {}, "top"},
      {"user", "http://me@127.0.0.1:5059/", "http", "me", {}, "127.0.0.1", 5059, "/", {}, {}},
      {"user and password",
       "http://me:pw@127.0.0.1:5059/",
       "http",
       "me",
       "pw",
       "127.0.0.1",
       5059,
       "/",
       {},
       {}},
      {"empty user with password", "http://:pw@h/", "http", "", "pw", "h", {}, "/", {}, {}},
      {"empty user information", "http://@h/", "http", "", {}, "h", {}, "/", {}, {}},
      {"everything",
       "https://example.com/export/file.zip?x=1&y=%20#f",
       "https",
       {},
       {},
       "example.com",
       {},
       "/export/file.zip",
       "x=1&y=%20",
       "f"},
      {"question mark inside the fragment",
       "https://h/p#a?b",
       "https",
       {},
       {},
       "h",
       {},
       "/p",
       {},
       "a?b"},
      {"ipv6 literal", "http://[::1]:8080/", "http", {}, {}, "::1", 8080, "/", {}, {}},
      {"scheme case kept",
       "HTTP://127.0.0.1:5059/",
       "HTTP",
       {},
       {},
       "127.0.0.1",
       5059,
       "/",
       {},
       {}},
      {"largest port", "http://h:65535/", "http", {}, {}, "h", 65535, "/", {}, {}},
      {"no authority", "mailto:a@b", "mailto", {}, {}, {}, {}, "a@b", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->encodedPath(), c.encodedPath);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    // None of these rows has the file scheme, so none is a file URL.
    EXPECT_FALSE(url->isFileUrl());
  }
}

// parse returns nullopt for a scheme that is empty, starts with a digit or holds an underscore,
// and for a port above 65535 or longer than five digits. The same holds for whitespace, non-ASCII
// or NUL bytes, malformed escapes, a second @ and a broken IPv6 literal.
TEST(Url, MalformedTextIsNoUrl) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL row can hold its embedded zero byte at the given length of
    // 11.
    std::string text;
  } const cases[] = {
      {"empty", ""},
      {"absolute path without scheme", "/a/b"},
      {"relative path", "a/b"},
      {"scheme starts with a digit", "1http://x/"},
      {"scheme with an underscore", "ht_tp://x/"},
      {"empty scheme", "://x/"},
      {"port too large", "http://x:65536/"},
      {"port with letters", "http://x:80a/"},
      {"port with six digits", "http://x:000080/"},
      {"space", "http://a b/"},
      {"tab", "http://x/\t"},
      {"non-ascii byte", "http://x/caf\xC3\xA9"},
      {"broken escape", "http://x/%zz"},
      {"truncated escape", "http://x/%4"},
      {"two at signs", "http://a@b@c/"},
      {"unclosed ipv6 literal", "http://[::1/"},
      {"empty ipv6 literal", "http://[]/"},
      {"text after ipv6 literal", "http://[::1]x/"},
      {"backslash in host", "http://a\\b/"},
      {"nul", std::string("file:///a\0b", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Url::parse(c.text).has_value());
  }
}

TEST(Url, FileUrlsFromPathsRoundTrip) {
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    Text urlPath;
  } const cases[] = {
      {"root", "/", "file:///", "/"},
      {"plain", "/a/b", "file:///a/b", "/a/b"},
      {"trailing slash", "/a/b/", "file:///a/b/", "/a/b"},
      {"space and accent", "/My Folder/caf\xC3\xA9", "file:///My%20Folder/caf%C3%A9",
       "/My Folder/caf\xC3\xA9"},
      {"URL delimiters in a name", "/a?b#c%d", "file:///a%3Fb%23c%25d", "/a?b#c%d"},
      {"colon and at sign stay", "/a:b@c", "file:///a:b@c", "/a:b@c"},
      {"control byte", "/a\tb", "file:///a%09b", "/a\tb"},
      {"bytes that are not UTF-8", "/a/\xFF", "file:///a/%FF", std::nullopt},
      {"relative path stays relative", "Applications/X.app", "file:Applications/X.app",
       "Applications/X.app"},
      {"empty path", "", "file://", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Url url = Url::fileWithPath(c.path);
    EXPECT_TRUE(url.isFileUrl());
    EXPECT_EQ(url.string(), c.text);
    EXPECT_EQ(url.path(), c.urlPath);
    // pathBytes drops a trailing slash as path() does but keeps the root's lone slash: /a/b/
    // passes the size check and becomes /a/b, while / has size 1 and stays.
    std::string bytes = c.path;
    if (bytes.size() > 1 && bytes.back() == '/') {
      bytes.pop_back();
    }
    EXPECT_EQ(url.pathBytes(), bytes);
    const auto reparsed = Url::parse(url.string());
    ASSERT_TRUE(reparsed.has_value());
    // Equality after reparsing shows that string() carries everything fileWithPath encoded, bytes
    // that are not UTF-8 included.
    EXPECT_EQ(*reparsed, url);
  }
}

} // namespace
} // namespace tb
