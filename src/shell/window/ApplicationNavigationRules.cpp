#include "shell/window/ApplicationNavigationRules.h"

#include "platform/TextRules.h"
#include "platform/Url.h"

namespace tb {
namespace {

bool loadingOrVisible(ApplicationWindowPhase phase) {
  return phase == ApplicationWindowPhase::loading || phase == ApplicationWindowPhase::visible;
}

// Raised only while the page is still being loaded: a visible page is never failed by a rule.
std::optional<ApplicationDisplayFailure> whileLoading(ApplicationWindowPhase phase,
                                                      ApplicationDisplayFailure failure) {
  if (phase != ApplicationWindowPhase::loading)
    return std::nullopt;
  return failure;
}

// What may leave for the default browser: an https URL with a host and no user information,
// compared as written.
bool isExternalLink(const std::optional<std::string>& text) {
  if (!text)
    return false;
  auto url = Url::parse(*text);
  return url && url->scheme() == "https" && url->host() && !url->host()->empty() && !url->user() &&
         !url->password();
}

char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Horizontal white space: the tab and every space separator (general category Zs), never a line
// break.
bool isHorizontalSpace(char32_t scalar) {
  return scalar == U'\t' || scalar == U' ' || scalar == 0x00A0 || scalar == 0x1680 ||
         (scalar >= 0x2000 && scalar <= 0x200A) || scalar == 0x202F || scalar == 0x205F ||
         scalar == 0x3000;
}

// `text` without the horizontal white space at either end; bytes that are not UTF-8 are never
// white space.
std::string_view trimmedOfSpace(std::string_view text) {
  while (!text.empty()) {
    const TextRules::DecodedScalar first = TextRules::decodeScalar(text, 0);
    if (!first.valid || !isHorizontalSpace(first.scalar))
      break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // The last scalar starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const TextRules::DecodedScalar last = TextRules::decodeScalar(text, start);
    if (!last.valid || start + last.length != text.size() || !isHorizontalSpace(last.scalar))
      break;
    text.remove_suffix(last.length);
  }
  return text;
}

} // namespace

bool ApplicationOrigin::local(std::string_view text) const {
  auto url = Url::parse(text);
  return url && url->scheme() == "http" && url->host() == "127.0.0.1" && url->port() == port_ &&
         !url->user() && !url->password();
}

std::optional<ApplicationPage>
ApplicationOrigin::page(const std::optional<std::string>& text) const {
  if (!local(text))
    return std::nullopt;
  auto url = Url::parse(*text);
  if (url->encodedPath() != "/" || url->query())
    return std::nullopt;
  return ApplicationPage::dashboard;
}

ActionDecision decideNavigationAction(ApplicationWindowPhase phase, const NavigationAction& action,
                                      const ApplicationOrigin& origin) {
  if (!loadingOrVisible(phase))
    return {};
  const bool visible = phase == ApplicationWindowPhase::visible;
  if (origin.local(action.url) && action.targetsMainFrame) {
    const bool isPage = origin.page(action.url).has_value();
    if (visible && (action.shouldPerformDownload || !isPage))
      return {.policy = NavigationPolicy::download};
    if (!isPage)
      return {.failure = whileLoading(phase, ApplicationDisplayFailure::policy())};
    return {.policy = NavigationPolicy::allow};
  }
  // Elsewhere, or not the main frame: never loaded here. A link the user clicked on the
  // application page may still open in the default browser.
  const bool opens = visible && action.type == NavigationType::linkActivated &&
                     action.sourceIsMainFrame && origin.local(action.sourceUrl) &&
                     isExternalLink(action.url);
  return {.openInDefaultBrowser = opens};
}

bool isAttachment(const std::optional<std::string>& contentDisposition) {
  if (!contentDisposition)
    return false;
  // The first piece between ";" separators that is not empty.
  std::string_view first = *contentDisposition;
  while (!first.empty() && first.front() == ';')
    first.remove_prefix(1);
  first = trimmedOfSpace(first.substr(0, first.find(';')));
  constexpr std::string_view attachment = "attachment";
  if (first.size() != attachment.size())
    return false;
  for (std::size_t index = 0; index < first.size(); ++index)
    if (lowered(first[index]) != attachment[index])
      return false;
  return true;
}

ResponseDecision decideNavigationResponse(ApplicationWindowPhase phase,
                                          const NavigationResponse& response,
                                          const ApplicationOrigin& origin) {
  if (!loadingOrVisible(phase))
    return {};
  if (!origin.local(response.url) || !response.isHttp)
    return {.failure = whileLoading(phase, ApplicationDisplayFailure::policy())};
  if (response.statusCode < 200 || response.statusCode > 299)
    return {.failure =
                whileLoading(phase, ApplicationDisplayFailure::response(response.statusCode))};
  if (phase == ApplicationWindowPhase::visible &&
      (isAttachment(response.contentDisposition) || !response.canShowMimeType))
    return {.policy = NavigationPolicy::download};
  if (response.forMainFrame && origin.page(response.url) && response.mimeType == "text/html")
    return {.policy = NavigationPolicy::allow};
  return {.failure = whileLoading(phase, ApplicationDisplayFailure::mime())};
}

} // namespace tb
