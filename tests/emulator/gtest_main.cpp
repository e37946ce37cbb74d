// main() for test binaries that use the emulated bus: re-exec with the umockdev preload,
// then run GoogleTest. Works under plain ctest, no wrapper or environment needed.
#include <gtest/gtest.h>

#include "preload.h"

int main(int argc, char** argv) {
    UsbEmu::ensurePreloaded(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
