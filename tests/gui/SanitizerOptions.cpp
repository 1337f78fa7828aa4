// Defaults for AddressSanitizer in the gui tests and the window pictures; the suite's
// ASAN_OPTIONS still come on top.
// GTK, GLib and WebKit are built without frame pointers, so the fast unwinder stops at their
// first frame and a report of memory they keep by design cannot be told from any other; the
// slower unwinder gives the whole stack that the suppressions (scripts/lsan.supp) match.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
