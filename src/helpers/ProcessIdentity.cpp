/*
 * Reads the real and effective user and group ids on every call.
 */
#include "helpers/ProcessIdentity.h"

#include <unistd.h>

namespace tb {

ProcessIdentity ProcessIdentity::current() {
  return ProcessIdentity{getuid(), geteuid(), getgid(), getegid()};
}

} // namespace tb
