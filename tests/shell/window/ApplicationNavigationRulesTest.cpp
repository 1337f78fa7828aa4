/*
 * Tests the rules that decide what the application window's web view may do with a navigation
 * action or a server response, given the window's phase and the local origin. ApplicationOrigin
 * recognises local URLs and the single dashboard page. decideNavigationAction and
 * decideNavigationResponse build on it and return a policy of allow, cancel or download. Actions
 * also say whether to hand the URL to the default browser, and both may carry a failure whose
 * support code the tests compare. Only the loading and visible phases let anything through; the
 * other phases cancel every action and response without a failure. isAttachment, which reads a
 * Content-Disposition value, is tested on its own.
 */
#include "shell/window/ApplicationNavigationRules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tb {
namespace {

using Phase = ApplicationWindowPhase;
using Policy = NavigationPolicy;

// 5059 is the port every local URL in these tests must carry; port 5060 or no port is not local.
const ApplicationOrigin origin(5059);

const char* name(Phase phase) {
  switch (phase) {
  case Phase::idle:
    return "idle";
  case Phase::loading:
    return "loading";
  case Phase::visible:
    return "visible";
  case Phase::failed:
    return "failed";
  case Phase::closed:
    return "closed";
  }
  // Reached only for a value outside the five named phases; the result serves only as a trace
  // label.
  return "";
}

std::string codeOf(const std::optional<ApplicationDisplayFailure>& failure) {
  // An absent failure becomes the empty string, so a case expecting "" asserts there is no failure
  // at all.
  return failure ? failure->supportCode() : "";
}

TEST(ApplicationOrigin, LocalAndPage) {
  struct Case {
    const char* url;
    bool local;
    bool page;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5059/", true, true},
      {"http://127.0.0.1:5059/#top", true, true},
      {"http://127.0.0.1:5059/?tab=2", true, false},
      {"http://127.0.0.1:5059/?", true, false},
      {"http://127.0.0.1:5059/export/file.zip", true, false},
      {"http://127.0.0.1:5059", true, false},
      {"http://127.0.0.1:5060/", false, false},
      {"http://127.0.0.1/", false, false},
      {"http://localhost:5059/", false, false},
      {"https://127.0.0.1:5059/", false, false},
      {"HTTP://127.0.0.1:5059/", false, false},
      {"http://user@127.0.0.1:5059/", false, false},
      {"http://:secret@127.0.0.1:5059/", false, false},
      {"http://127.0.0.1:5059/a b", false, false},
      {"/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin.local(std::optional<std::string>(c.url)), c.local);
    EXPECT_EQ(origin.page(c.url).has_value(), c.page);
  }
  // A missing URL is neither local nor the page.
  EXPECT_FALSE(origin.local(std::optional<std::string>()));
  EXPECT_FALSE(origin.page(std::nullopt));
  // Without a port on either side the ports count as equal.
  EXPECT_TRUE(ApplicationOrigin(std::nullopt).local(std::string_view("http://127.0.0.1/")));
}

// A main-frame link clicked on the dashboard page; the test of the other phases varies only its
// URL.
NavigationAction localLink(const char* url) {
  return {.url = url,
          .targetsMainFrame = true,
          .sourceIsMainFrame = true,
          .sourceUrl = "http://127.0.0.1:5059/",
          .type = NavigationType::linkActivated};
}

TEST(ApplicationNavigationRules, Actions) {
  // A link clicked in the application page's main frame, unless a case says otherwise.
  struct Case {
    const char* name;
    Phase phase;
    const char* url;
    Policy policy;
    bool opens = false;
    const char* failure = "";
    bool targetsMainFrame = true;
    bool shouldPerformDownload = false;
    NavigationType type = NavigationType::linkActivated;
    bool sourceIsMainFrame = true;
    const char* sourceUrl = "http://127.0.0.1:5059/";
  };
  // An external URL that carries a query and a fragment, which does not stop it from opening in
  // the browser.
  constexpr const char* external = "https://example.org/docs?a=1#b";
  // While loading, only the exact dashboard URL in the main frame is allowed. Another local page
  // is cancelled with the POLICY failure, while non-local URLs and local sub-frames are cancelled
  // quietly.
  const Case cases[] = {
      {.name = "loading the dashboard",
       .phase = Phase::loading,
       .url = "http://127.0.0.1:5059/",
       .policy = Policy::allow},
      {.name = "loading another local page",
       .phase = Phase::loading,
       .url = "http://127.0.0.1:5059/setup",
       .policy = Policy::cancel,
       .failure = "POLICY"},
      {.name = "loading elsewhere",
       .phase = Phase::loading,
       .url = "http://example.org/",
       .policy = Policy::cancel},
      {.name = "https link while loading",
       .phase = Phase::loading,
       .url = external,
       .policy = Policy::cancel},
      {.name = "local sub-frame while loading",
       .phase = Phase::loading,
       .url = "http://127.0.0.1:5059/setup",
       .policy = Policy::cancel,
       .targetsMainFrame = false},
      {.name = "dashboard while visible",
       .phase = Phase::visible,
       .url = "http://127.0.0.1:5059/",
       .policy = Policy::allow},
      {.name = "dashboard asked as a download",
       .phase = Phase::visible,
       .url = "http://127.0.0.1:5059/",
       .policy = Policy::download,
       .shouldPerformDownload = true},
      {.name = "export link",
       .phase = Phase::visible,
       .url = "http://127.0.0.1:5059/export/file.zip",
       .policy = Policy::download},
      {.name = "dashboard with a query",
       .phase = Phase::visible,
       .url = "http://127.0.0.1:5059/?tab=2",
       .policy = Policy::download},
      {.name = "local sub-frame while visible",
       .phase = Phase::visible,
       .url = "http://127.0.0.1:5059/export/file.zip",
       .policy = Policy::cancel,
       .targetsMainFrame = false},
      {.name = "https link",
       .phase = Phase::visible,
       .url = external,
       .policy = Policy::cancel,
       .opens = true},
      {.name = "https link for a new window",
       .phase = Phase::visible,
       .url = external,
       .policy = Policy::cancel,
       .opens = true,
       .targetsMainFrame = false},
      {.name = "https link with a user",
       .phase = Phase::visible,
       .url = "https://me@example.org/",
       .policy = Policy::cancel},
      {.name = "https link with a password",
       .phase = Phase::visible,
       .url = "https://:pw@example.org/",
       .policy = Policy::cancel},
      {.name = "https link without a host",
       .phase = Phase::visible,
       .url = "https:///docs",
       .policy = Policy::cancel},
      {.name = "upper-case scheme",
       .phase = Phase::visible,
       .url = "HTTPS://example.org/",
       .policy = Policy::cancel},
      {.name = "http link",
       .phase = Phase::visible,
       .url = "http://example.org/",
       .policy = Policy::cancel},
      {.name = "mailto link",
       .phase = Phase::visible,
       .url = "mailto:help@example.org",
       .policy = Policy::cancel},
      {.name = "form submission",
       .phase = Phase::visible,
       .url = external,
       .policy = Policy::cancel,
       .type = NavigationType::formSubmitted},
      {.name = "script navigation",
       .phase = Phase::visible,
       .url = external,
       .policy = Policy::cancel,
       .type = NavigationType::other},
      {.name = "from a sub-frame",
       .phase = Phase::visible,
       .url = external,
       .policy = Policy::cancel,
       .sourceIsMainFrame = false},
      {.name = "from a page elsewhere",
       .phase = Phase::visible,
       .url = external,
       .policy = Policy::cancel,
       .sourceUrl = "https://example.org/"},
      {.name = "without a URL", .phase = Phase::visible, .url = nullptr, .policy = Policy::cancel},
  };
  // While visible, the dashboard itself is allowed unless the view asks to download it. Any other
  // local main-frame URL, including the dashboard with a query, becomes a download, and local
  // sub-frames are cancelled. An https link opens in the default browser only when it is a clicked
  // link from the dashboard's main frame with a lower-case scheme, a host and no user info; this
  // holds even when it targets a new window. http links, mailto links, forms and script
  // navigations are cancelled without opening.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // url is left unset for the case without a URL, because building a string from a null pointer
    // is undefined.
    NavigationAction action{.targetsMainFrame = c.targetsMainFrame,
                            .sourceIsMainFrame = c.sourceIsMainFrame,
                            .sourceUrl = c.sourceUrl,
                            .type = c.type,
                            .shouldPerformDownload = c.shouldPerformDownload};
    if (c.url != nullptr)
      action.url = c.url;
    const ActionDecision decision = decideNavigationAction(c.phase, action, origin);
    EXPECT_EQ(decision.policy, c.policy);
    // Every case that opens the browser still expects the cancel policy, so the view itself does
    // not navigate.
    EXPECT_EQ(decision.openInDefaultBrowser, c.opens);
    EXPECT_EQ(codeOf(decision.failure), c.failure);
  }
}

TEST(ApplicationNavigationRules, OutsideLoadingAndVisibleEverythingIsCancelledQuietly) {
  const NavigationAction actions[] = {localLink("http://127.0.0.1:5059/"),
                                      localLink("http://127.0.0.1:5059/setup"),
                                      localLink("https://example.org/")};
  // While loading, this 404 for the dashboard would fail with HTTP404, yet in these phases it is
  // cancelled with no failure at all.
  const NavigationResponse response{.url = "http://127.0.0.1:5059/",
                                    .isHttp = true,
                                    .statusCode = 404,
                                    .mimeType = "text/html",
                                    .canShowMimeType = true,
                                    .forMainFrame = true};
  // idle, failed and closed are the three phases besides loading and visible.
  for (Phase phase : {Phase::idle, Phase::failed, Phase::closed}) {
    SCOPED_TRACE(name(phase));
    for (const NavigationAction& action : actions) {
      const ActionDecision decision = decideNavigationAction(phase, action, origin);
      EXPECT_EQ(decision.policy, Policy::cancel);
      EXPECT_FALSE(decision.openInDefaultBrowser);
      EXPECT_FALSE(decision.failure);
    }
    const ResponseDecision decision = decideNavigationResponse(phase, response, origin);
    EXPECT_EQ(decision.policy, Policy::cancel);
    EXPECT_FALSE(decision.failure);
  }
}

// The one response allowed while loading: a 200 HTML page for the dashboard URL in the main frame,
// of a type the view can show.
NavigationResponse dashboardResponse() {
  return {.url = "http://127.0.0.1:5059/",
          .isHttp = true,
          .statusCode = 200,
          .mimeType = "text/html",
          .canShowMimeType = true,
          .forMainFrame = true};
}

TEST(ApplicationNavigationRules, Responses) {
  struct Case {
    const char* name;
    Phase phase;
    NavigationResponse response;
    Policy policy;
    const char* failure;
  };
  // Copies the dashboard response and applies one change, so each case differs from an allowed
  // response only in the fields it sets.
  auto with = [](auto change) {
    NavigationResponse response = dashboardResponse();
    change(response);
    return response;
  };
  // A CSV attachment whose header has mixed case and spaces, and which is not for the main frame;
  // while visible it is still downloaded.
  const NavigationResponse csv = with([](auto& r) {
    r.url = "http://127.0.0.1:5059/export/a.csv";
    r.mimeType = "text/csv";
    r.contentDisposition = "Attachment ; filename=a.csv";
    r.forMainFrame = false;
  });
  // While loading, a status of 199, 300 or 404 fails with HTTP followed by the code. A wrong type,
  // a sub-frame or another local path fails with MIME, and a non-local, non-HTTP or missing URL
  // fails with POLICY; an attachment header is ignored. While visible, an attachment or a type the
  // view cannot show becomes a download. Inline text, an error status or a non-local URL is
  // cancelled without a failure.
  const Case cases[] = {
      {"the dashboard while loading", Phase::loading, dashboardResponse(), Policy::allow, ""},
      {"not found", Phase::loading, with([](auto& r) { r.statusCode = 404; }), Policy::cancel,
       "HTTP404"},
      {"below 200", Phase::loading, with([](auto& r) { r.statusCode = 199; }), Policy::cancel,
       "HTTP199"},
      {"a redirect status", Phase::loading, with([](auto& r) { r.statusCode = 300; }),
       Policy::cancel, "HTTP300"},
      {"JSON in place of the page", Phase::loading,
       with([](auto& r) { r.mimeType = "application/json"; }), Policy::cancel, "MIME"},
      {"an attachment is no download while loading", Phase::loading,
       with([](auto& r) { r.contentDisposition = "attachment"; }), Policy::allow, ""},
      {"a sub-frame's page", Phase::loading, with([](auto& r) { r.forMainFrame = false; }),
       Policy::cancel, "MIME"},
      {"another local path", Phase::loading,
       with([](auto& r) { r.url = "http://127.0.0.1:5059/setup"; }), Policy::cancel, "MIME"},
      {"elsewhere", Phase::loading, with([](auto& r) { r.url = "http://example.org/"; }),
       Policy::cancel, "POLICY"},
      {"not HTTP", Phase::loading, with([](auto& r) { r.isHttp = false; }), Policy::cancel,
       "POLICY"},
      {"without a URL", Phase::loading, with([](auto& r) { r.url = std::nullopt; }), Policy::cancel,
       "POLICY"},
      {"the dashboard while visible", Phase::visible, dashboardResponse(), Policy::allow, ""},
      {"an attachment while visible", Phase::visible, csv, Policy::download, ""},
      {"a type the view cannot show", Phase::visible, with([](auto& r) {
         r.url = "http://127.0.0.1:5059/export/a.zip";
         r.mimeType = "application/zip";
         r.canShowMimeType = false;
       }),
       Policy::download, ""},
      {"an inline text while visible", Phase::visible, with([](auto& r) {
         r.url = "http://127.0.0.1:5059/notes.txt";
         r.mimeType = "text/plain";
         r.contentDisposition = "inline";
       }),
       Policy::cancel, ""},
      {"an error status while visible", Phase::visible, with([](auto& r) { r.statusCode = 500; }),
       Policy::cancel, ""},
      {"elsewhere while visible", Phase::visible,
       with([](auto& r) { r.url = "http://example.org/"; }), Policy::cancel, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseDecision decision = decideNavigationResponse(c.phase, c.response, origin);
    EXPECT_EQ(decision.policy, c.policy);
    EXPECT_EQ(codeOf(decision.failure), c.failure);
  }
}

TEST(ApplicationNavigationRules, ContentDisposition) {
  struct Case {
    std::optional<std::string> value;
    bool attachment;
  };
  // The cases show the value is split at ';', and parts that are exactly empty are skipped. The
  // first remaining part, trimmed of white space, must equal "attachment" in any letter case. A
  // part made only of spaces is therefore taken and fails, and a later parameter that names
  // attachment never counts.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"attachment", true},
      {"ATTACHMENT", true},
      {"Attachment ; filename=a.csv", true},
      {"\tattachment\t;filename=a.csv", true},
      {";attachment", true},
      {";;attachment;x", true},
      {"  ;attachment", false},
      {"attachment\n", false},
      // Every space separator counts as white space, at either end; line breaks, other
      // controls, zero-width characters and bytes that are not UTF-8 do not.
      {"\u00A0attachment\u00A0; filename=a.csv", true},
      {"\u3000attachment", true},
      {"attachment\u202F\u205F", true},
      {"\u1680\u2000\u200Aattachment\t\u2003", true},
      {"\u2028attachment", false},
      {"\u0085attachment", false},
      {"\rattachment", false},
      {"\vattachment", false},
      {"\u200Battachment", false},
      {"attachment\uFEFF", false},
      {"\240attachment", false},
      {"attachment\xC2", false},
      {"inline; filename=attachment", false},
      {"attachments", false},
      {"attachment-x", false},
      {"form-data; name=attachment", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(isAttachment(c.value), c.attachment);
  }
}

} // namespace
} // namespace tb
