#pragma once

// The user and group ids a helper would inherit. Injectable so the refusal to start helpers as
// root, or with differing real and effective ids, can be exercised without those privileges.

#include <functional>
#include <sys/types.h>

namespace tb {

struct ProcessIdentity {
  uid_t realUser = 0;
  uid_t effectiveUser = 0;
  gid_t realGroup = 0;
  gid_t effectiveGroup = 0;

  // The ids of this process as the system reports them now.
  static ProcessIdentity current();
};

using ProcessIdentityProvider = std::function<ProcessIdentity()>;

} // namespace tb
