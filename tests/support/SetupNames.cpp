/*
 * Turns each setup failure and session conclusion into its enumerator's spelling, so test logs
 * show a name rather than a number.
 */
#include "support/SetupNames.h"

namespace tb {

std::string_view setupFailureName(SetupFailure failure) {
  switch (failure) {
  case SetupFailure::driveMissing:
    return "driveMissing";
  case SetupFailure::location:
    return "location";
  case SetupFailure::setupUnproven:
    return "setupUnproven";
  case SetupFailure::sessionLimit:
    return "sessionLimit";
  case SetupFailure::creationUnproven:
    return "creationUnproven";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer; the
  // log then shows an empty name.
  return "";
}

std::string_view setupConclusionName(SetupSessionConclusion conclusion) {
  switch (conclusion) {
  case SetupSessionConclusion::completed:
    return "completed";
  case SetupSessionConclusion::cancelled:
    return "cancelled";
  case SetupSessionConclusion::failed:
    return "failed";
  }
  return "";
}

} // namespace tb
