#pragma once

// What refuses a start of the application before anything is started: a startup profile that
// breaks its own rules, a server command that cannot be built, an application window whose
// address or bundle folder is not the one it may show.

namespace tb {

enum class ReleaseStartupError { invalid };

} // namespace tb
