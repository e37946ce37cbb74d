/*
 * Includes the basic headers together and checks a fresh Crc32's value.
 */
#include "context.h"
#include "crc32.h"
#include "format.h"
#include "packeddata.h"
#include "vidpid.h"

#include <gtest/gtest.h>

TEST(Smoke, Builds) { EXPECT_EQ(FwUpd::Crc32().value(), 0xFFFFFFFFu); }
