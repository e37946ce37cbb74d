#include "preload.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace UsbEmu {

// umockdev_in_mock_environment() must not be asked before a testbed exists (it caches
// its first answer), so look at the mapped libraries instead.
bool preloadActive() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libumockdev-preload.so") != std::string::npos)
            return true;
    return false;
}

void ensurePreloaded(int argc, char** argv) {
    (void)argc;
    if (preloadActive())
        return;
    if (getenv("USBEMU_REEXECED")) {
        fprintf(stderr, "usbemu: libumockdev-preload.so.0 still not loaded after re-exec\n");
        exit(2);
    }
    std::string preload = "libumockdev-preload.so.0";
#ifdef USBEMU_OPENFIX_PATH
    preload = std::string(USBEMU_OPENFIX_PATH) + ":" + preload; // must come before umockdev's
#endif
    if (const char* old = getenv("LD_PRELOAD"); old && *old)
        preload = std::string(old) + ":" + preload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("USBEMU_REEXECED", "1", 1);
    // The ASan runtime is linked into the executable, but ASan checks that it comes first in
    // the initial library list and the preload now precedes it.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asanOptions = asan && *asan ? std::string(asan) + ":" : std::string();
    setenv("ASAN_OPTIONS", (asanOptions + "verify_asan_link_order=0").c_str(), 1);
    // exec the real path rather than /proc/self/exe so that the process keeps its name
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("usbemu: readlink(/proc/self/exe)");
        exit(2);
    }
    self[n] = '\0';
    execv(self, argv);
    perror("usbemu: execv");
    exit(2);
}

} // namespace UsbEmu
