#pragma once

// The startup profile's own rules refuse a document with it; the server command and the
// application window refuse their own invalid inputs with it too.

namespace tb {

enum class ReleaseStartupError { invalid };

} // namespace tb
