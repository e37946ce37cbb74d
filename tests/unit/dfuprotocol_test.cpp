#include "dfuinterface.h"
#include "dfuprotocol.h"
#include "format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace FwUpd;

TEST(DfuProtocol, StateNamesAndStatusTextsCoverTheirTables)
{
    EXPECT_STREQ(dfuStateName(0), "appIDLE");
    EXPECT_STREQ(dfuStateName(4), "dfuDNBUSY");
    EXPECT_STREQ(dfuStateName(8), "dfuMANIFEST-WAIT-RESET");
    EXPECT_STREQ(dfuStateName(10), "dfuERROR");
    EXPECT_EQ(dfuStateName(11), nullptr);
    // The engine prints a nameless state through its formatter.
    EXPECT_EQ(format("state = %s", dfuStateName(11)), "state = (null)");

    EXPECT_STREQ(dfuStatusString(0), "No error condition is present");
    EXPECT_STREQ(dfuStatusString(10), "Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations");
    EXPECT_STREQ(dfuStatusString(15), "Device stalled an unexpected request");
    EXPECT_STREQ(dfuStatusString(16), "INVALID");
    EXPECT_STREQ(dfuStatusString(255), "INVALID");
}

struct QuirkCase {
    uint16_t vendor, product, bcdDevice;
    uint16_t quirks;
};

class DfuQuirksTest : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(DfuQuirksTest, FirstMatchingRowDecides)
{
    const QuirkCase& c = GetParam();
    EXPECT_EQ(dfuQuirks(c.vendor, c.product, c.bcdDevice), c.quirks);
}

INSTANTIATE_TEST_SUITE_P(Table, DfuQuirksTest,
                         ::testing::Values(QuirkCase{0x1D50, 0x5117, 0x1234, 1}, QuirkCase{0x1457, 0x5126, 0, 1},
                                           QuirkCase{0x1D50, 0x5127, 0, 0}, QuirkCase{0x1D50, 0x5116, 0, 0},
                                           QuirkCase{0x16C0, 0x076B, 7, 1}, QuirkCase{0x1EAF, 0x0003, 0x0200, 2},
                                           QuirkCase{0x1EAF, 0x0003, 0x0201, 0}, QuirkCase{0x0908, 0x02C5, 0, 1},
                                           QuirkCase{0x0908, 0x02C4, 0, 1}, QuirkCase{0x0908, 0x02C5, 1, 0},
                                           QuirkCase{0x0763, 0x2806, 9, 1}, QuirkCase{0x0483, 0xDF11, 0x2200, 0}));

TEST(DfuFunctionalDescriptor, ParseReadsUpToNineBytesAndKeepsWhatAShortOneHas)
{
    const std::vector<uint8_t> bytes = {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01, 0xEE, 0xEE};
    DfuFunctionalDescriptor full;
    EXPECT_TRUE(full.parse(bytes.data(), int(bytes.size())));
    EXPECT_EQ(full.bLength, 9);
    EXPECT_EQ(full.bDescriptorType, 0x21);
    EXPECT_EQ(full.wDetachTimeOut, 255);
    EXPECT_EQ(full.wTransferSize, 2048);
    EXPECT_EQ(full.bcdDFUVersion, 0x011A);
    EXPECT_EQ(full.canDownload(), 1);
    EXPECT_EQ(full.canUpload(), 1);
    EXPECT_EQ(full.manifestationTolerant(), 0);
    EXPECT_EQ(full.willDetach(), 1);

    DfuFunctionalDescriptor dfu10;
    dfu10.bcdDFUVersion = 0x1234; // parse starts from a cleared record
    EXPECT_FALSE(dfu10.parse(bytes.data(), 7));
    EXPECT_EQ(dfu10.bLength, 9);
    EXPECT_EQ(dfu10.bmAttributes, 0x0B);
    EXPECT_EQ(dfu10.wTransferSize, 2048);
    EXPECT_EQ(dfu10.bcdDFUVersion, 0);

    DfuFunctionalDescriptor cutInField;
    EXPECT_FALSE(cutInField.parse(bytes.data(), 4));
    EXPECT_EQ(cutInField.bmAttributes, 0x0B);
    EXPECT_EQ(cutInField.wDetachTimeOut, 0);
}
