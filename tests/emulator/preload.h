#pragma once
// Makes a test binary run under umockdev without a wrapper: when libumockdev-preload is
// not mapped into the process, re-exec the binary with it in LD_PRELOAD (behind the
// failed-open shim, and with ASan's link-order check off in sanitizer builds).
// Call first thing in main(), before any thread, testbed or libusb context exists.

namespace UsbEmu {

bool preloadActive();
// Returns only when the preload is active; otherwise execs (or exits with 2 on failure).
void ensurePreloaded(int argc, char** argv);

} // namespace UsbEmu
