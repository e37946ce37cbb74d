/* Preloaded before libumockdev-preload.so.0 by UsbEmu::ensurePreloaded().
 *
 * 1. umockdev 0.17.16 records every open() of a /dev path in a 50-slot table while a
 *    testbed exists, also when the open() fails (never freed), and aborts on the 51st.
 *    libusb_open() of a device that has just left the bus does two failing opens. This
 *    shim answers ENOENT itself for /dev paths that exist neither in the testbed nor on
 *    the host, so umockdev never sees them.
 * 2. A testbed device node without any permission bit (Bus: DeviceDescription::refuseOpen)
 *    fails with EACCES, also for root: the "no usable driver / no permission" path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* 0: pass on; otherwise the errno to fail with */
static int refused(const char *path) {
    const char *root = getenv("UMOCKDEV_DIR");
    char buf[PATH_MAX];
    struct stat st;
    if (!root || !path || strncmp(path, "/dev/", 5) != 0)
        return 0;
    if (snprintf(buf, sizeof buf, "%s%s", root, path) >= (int)sizeof buf)
        return 0;
    /* the testbed path lies outside /dev and /sys: umockdev passes it through */
    if (stat(buf, &st) == 0)
        return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0 ? EACCES : 0;
    return faccessat(AT_FDCWD, path, F_OK, 0) != 0 ? ENOENT : 0;
}

#define FORWARD(name, ...)                                                      \
    static int (*next)(const char *, int, ...);                                 \
    if (!next)                                                                  \
        next = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);          \
    return next(__VA_ARGS__)

#define CHECK(path)                  \
    do {                             \
        int err_ = refused(path);    \
        if (err_) {                  \
            errno = err_;            \
            return -1;               \
        }                            \
    } while (0)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    CHECK(path);
    FORWARD("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    CHECK(path);
    FORWARD("open64", path, flags, mode);
}

int __open_2(const char *path, int flags) {
    CHECK(path);
    FORWARD("__open_2", path, flags);
}

int __open64_2(const char *path, int flags) {
    CHECK(path);
    FORWARD("__open64_2", path, flags);
}
