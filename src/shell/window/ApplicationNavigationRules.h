#pragma once

// Which navigations and responses the application window lets its web view load, download, hand
// to the default browser or refuse, and which of them end the window's load. Pure functions over
// the facts the web view reports and the window's phase, so every rule is a row of a table.

#include "helpers/ApplicationFailureReference.h"
#include "platform/WebView.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tb {

// Where the application window stands: created, loading or proving its page, showing it, failed
// (final) or dismissed (final).
enum class ApplicationWindowPhase { idle, loading, visible, failed, closed };

// The pages the window knows, each named by the global flag with which it declares itself ready.
enum class ApplicationPage { dashboard };

// The application's own address, "http://127.0.0.1:<port>/", and the URLs that belong to it.
class ApplicationOrigin {
public:
  explicit ApplicationOrigin(std::optional<std::uint16_t> port) : port_(port) {}

  // Parses without a base; scheme exactly "http", host exactly "127.0.0.1", the same port (or
  // both without one), no user and no password. Path, query and fragment do not matter.
  bool local(std::string_view url) const;
  bool local(const std::optional<std::string>& url) const {
    return url && local(std::string_view(*url));
  }
  // The dashboard: a local URL whose path is exactly "/" and that has no query.
  std::optional<ApplicationPage> page(const std::optional<std::string>& url) const;

private:
  std::optional<std::uint16_t> port_;
};

struct ActionDecision {
  NavigationPolicy policy = NavigationPolicy::cancel;
  // Hand the action's URL, as received, to the default browser.
  bool openInDefaultBrowser = false;
  // Raised after the answer was given.
  std::optional<ApplicationDisplayFailure> failure{};
};

struct ResponseDecision {
  NavigationPolicy policy = NavigationPolicy::cancel;
  std::optional<ApplicationDisplayFailure> failure{};
};

ActionDecision decideNavigationAction(ApplicationWindowPhase phase, const NavigationAction& action,
                                      const ApplicationOrigin& origin);
ResponseDecision decideNavigationResponse(ApplicationWindowPhase phase,
                                          const NavigationResponse& response,
                                          const ApplicationOrigin& origin);

// Whether a "Content-Disposition" value asks for the response to be saved: its first
// ";"-separated piece, trimmed of horizontal white space (tabs and every space separator, not
// line breaks) and lower-cased, is exactly "attachment".
bool isAttachment(const std::optional<std::string>& contentDisposition);

} // namespace tb
