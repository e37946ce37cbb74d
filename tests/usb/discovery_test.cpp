// Device discovery against emulated devices that the real libusb enumerates.
#include "dfufinder.h"
#include "logrecorder.h"

#include "bus.h"
#include "dfusedevice.h"
#include "plaindfudevice.h"
#include "runtimedevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using FwUpd::DfuFinder;
using FwUpd::DfuInterfaceList;
namespace LogLevel = FwUpd::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using UsbEmu::Bytes;

namespace {

// A device that is only its descriptors and strings: enough for the finder, which never
// talks DFU. Every class request stalls.
class DescribedDevice : public UsbEmu::DeviceModel {
public:
    explicit DescribedDevice(UsbEmu::DeviceDescription description) : m_description(std::move(description)) {}
    UsbEmu::DeviceDescription description() const override { return m_description; }
    UsbEmu::ControlReply control(const UsbEmu::Setup&, const Bytes&, UsbEmu::Port&) override
    {
        return UsbEmu::ControlReply::stall();
    }

private:
    // Held as a value, so a test can build a description, change it and hand it over without the
    // device being affected later.
    UsbEmu::DeviceDescription m_description;
};

// One configuration, one DFU interface whose alternate settings have the given protocols; the
// functional descriptor (version given) in the configuration's extra bytes.
UsbEmu::DeviceDescription dfuDescription(uint16_t vendor, uint16_t product, uint16_t bcdDevice, uint16_t dfuVersion,
                                         std::vector<uint8_t> protocols)
{
    // Every description made here carries the serial number "SER-1": the index in iSerialNumber
    // and the key in the string table must agree. A caller that wants a device without a serial
    // sets iSerialNumber to 0 afterwards.
    UsbEmu::DeviceDescription d;
    d.device.idVendor = vendor;
    d.device.idProduct = product;
    d.device.bcdDevice = bcdDevice;
    d.device.iSerialNumber = 3;
    d.strings[3] = "SER-1";
    UsbEmu::Configuration config;
    config.extra = UsbEmu::dfuFunctionalDescriptor(0x0B, 255, 2048, dfuVersion);
    UsbEmu::Interface iface;
    for (size_t i = 0; i < protocols.size(); ++i) {
        UsbEmu::AltSetting alt;
        // Class 0xFE with subclass 0x01 is what marks an interface as DFU in the USB class codes.
        // The protocol is left to the caller because the mode decision depends on it.
        alt.bInterfaceClass = 0xFE;
        alt.bInterfaceSubClass = 0x01;
        alt.bInterfaceProtocol = protocols[i];
        // String indices start above 10 to stay clear of the serial's index 3. With protocols {2,
        // 2}, setting 0 gets index 0 and setting 1 gets index 11 with the text "alt1".
        alt.iInterface = i == 0 ? 0 : uint8_t(10 + i); // the first has no string at all
        if (i > 0)
            d.strings[uint8_t(10 + i)] = "alt" + std::to_string(i);
        iface.alts.push_back(alt);
    }
    config.interfaces.push_back(iface);
    d.configs.push_back(config);
    return d;
}

class DiscoveryTest : public ::testing::Test {
protected:
    // Tests search through this wrapper rather than through the finder, so each search also checks
    // that no record is left open, claimed or holding a handle. The check is an EXPECT, so the
    // list is still returned when it fails.
    DfuInterfaceList find()
    {
        DfuInterfaceList found = finder.find();
        for (const auto& record : found)
            EXPECT_FALSE(record->isOpen || record->isClaimed || record->handle) << "records come back closed";
        return found;
    }

    // Looks through the bus's transfer log for a standard GET_DESCRIPTOR request (6) sent to the
    // device with type 0x21, index 0. The wValue test is essential: ordinary enumeration uses the
    // same request for device, configuration and string descriptors.
    bool askedForFunctionalDescriptor() const
    {
        for (const UsbEmu::TransferRecord& r : bus.log().records())
            if (r.kind == UsbEmu::TransferRecord::Kind::Control && r.setup.bmRequestType == 0x80 &&
                r.setup.bRequest == 6 && r.setup.wValue == 0x2100)
                return true;
        return false;
    }

    // Order matters: the finder's initialiser reads log.context, so the log has to be declared
    // before it. Destruction runs in reverse, so the finder goes first and the bus last.
    UsbEmu::Bus bus;
    LogRecorder log{LogLevel::Debug};
    DfuFinder finder{log.context};
};

// ---- where the functional descriptor is found, and how the version is settled ----

struct PlacementCase {
    // Becomes the test's name suffix, so it must be unique within the suite and hold only letters,
    // digits and underscores.
    const char* name;
    UsbEmu::PlainDfuDevice::Placement placement;
    uint8_t length;
    // Whether a control request for the descriptor is expected, as opposed to reading it from the
    // configuration data alone.
    bool asksDevice;
    uint16_t version, transferSize;
    // Both lists are compared whole and in order, so an extra, missing or reordered message fails
    // the case.
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
};

class FunctionalDescriptorTest : public DiscoveryTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(FunctionalDescriptorTest, IsFoundAndSettled)
{
    const PlacementCase& c = GetParam();
    UsbEmu::PlainDfuDevice::Config config;
    config.placement = c.placement;
    config.functionalLength = c.length;
    // Differs from the 64 that the DfuSe device test expects, so a constant in the finder could
    // not satisfy both.
    config.maxPacketSize0 = 32;
    bus.plug(std::make_shared<UsbEmu::PlainDfuDevice>(config));

    const DfuInterfaceList found = find();
    // An ASSERT, since the lines below index found[0] and would read past the end of an empty
    // list.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(askedForFunctionalDescriptor(), c.asksDevice);
    EXPECT_EQ(found[0]->functional.bcdDFUVersion, c.version);
    EXPECT_EQ(found[0]->functional.wTransferSize, c.transferSize);
    EXPECT_EQ(found[0]->maxPacketSize0, 32);
    EXPECT_EQ(log.texts(LogLevel::Warning), c.warnings);
    EXPECT_EQ(log.texts(LogLevel::Info), c.infos);
}

const char* const kDeduce = "Deducing device DFU version from functional descriptor length";
using Placement = UsbEmu::PlainDfuDevice::Placement;

// The full descriptor is 9 bytes and ends with the version. At 7 bytes only the version is
// missing: the transfer size 1024 survives and the version is deduced as 0x0100. 8 bytes fits
// neither layout, so the size is recorded as 0 and 1.0 is assumed, with warnings. The device is
// asked only in the two cases where the configuration data holds no descriptor.
INSTANTIATE_TEST_SUITE_P(
    Placements, FunctionalDescriptorTest,
    ::testing::Values(
        PlacementCase{"InConfiguration", Placement::InConfiguration, 9, false, 0x0110, 1024, {}, {}},
        PlacementCase{"InInterface", Placement::InInterface, 9, false, 0x0110, 1024, {}, {}},
        PlacementCase{"OnlyByGetDescriptor", Placement::OnRequestOnly, 9, true, 0x0110, 1024, {}, {}},
        PlacementCase{"Nowhere", Placement::Absent, 9, true, 0x0100, 0,
                      {"Device has DFU interface, but has no DFU functional descriptor"}, {kDeduce}},
        PlacementCase{"SevenBytes", Placement::InInterface, 7, false, 0x0100, 1024, {}, {kDeduce}},
        PlacementCase{"EightBytes", Placement::InInterface, 8, false, 0x0100, 0,
                      {"Error obtaining DFU functional descriptor. Please report this as a bug!",
                       "Assuming DFU version 1.0", "Transfer size can not be detected"},
                      {}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// ---- run-time or DFU mode ----

struct ModeCase {
    const char* name;
    uint16_t vendor, product, bcdDevice, dfuVersion;
    uint8_t protocol;
    bool dfuMode;
    // The version expected in the record. It equals dfuVersion except in the VersionQuirk case,
    // where 0x011A is reported and 0x0110 recorded.
    uint16_t recordedVersion;
};

class ModeTest : public DiscoveryTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, IsDecidedFromProtocolVersionAndIds)
{
    const ModeCase& c = GetParam();
    bus.plug(std::make_shared<DescribedDevice>(dfuDescription(c.vendor, c.product, c.bcdDevice, c.dfuVersion, {c.protocol})));
    const DfuInterfaceList found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->isDfuMode(), c.dfuMode);
    // Compared as a whole value, so any further flag bit set on these devices would fail the test
    // too.
    EXPECT_EQ(found[0]->flags, c.dfuMode ? 1 : 0);
    EXPECT_EQ(found[0]->functional.bcdDFUVersion, c.recordedVersion);
}

// The first two cases differ only in the reported version: with the same ids and protocol 0,
// 0x011A means DFU mode and 0x0110 means run-time. Likewise protocol 1 means run-time for
// 1234:0001 but DFU mode for 1FC9:000C, so there the ids decide.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{"DfuseProtocolZero", 0x0483, 0xDF11, 0x2200, 0x011A, 0, true, 0x011A},
                      ModeCase{"Dfu11ProtocolZero", 0x0483, 0xDF11, 0x2200, 0x0110, 0, false, 0x0110},
                      ModeCase{"ProtocolTwo", 0x1234, 0x0001, 0x0100, 0x0110, 2, true, 0x0110},
                      ModeCase{"ProtocolOne", 0x1234, 0x0001, 0x0100, 0x0110, 1, false, 0x0110},
                      ModeCase{"NxpProtocolOne", 0x1FC9, 0x000C, 0x0100, 0x0110, 1, true, 0x0110},
                      // Judged with the version it reports, then recorded as 1.1.
                      ModeCase{"VersionQuirk", 0x1EAF, 0x0003, 0x0200, 0x011A, 0, true, 0x0110}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// ---- filters ----

std::vector<int> altSettingsOf(const DfuInterfaceList& found)
{
    // Keeps the order of the list, so comparing the result checks the order of the records as well
    // as their number.
    std::vector<int> alts;
    for (const auto& record : found)
        alts.push_back(record->altSetting);
    return alts;
}

TEST_F(DiscoveryTest, RecordsComeInAlternateSettingOrderWithTheirStrings)
{
    bus.plug(std::make_shared<UsbEmu::DfuseDevice>());
    const DfuInterfaceList found = find();
    ASSERT_EQ(altSettingsOf(found), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(found[0]->altName, "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
    EXPECT_EQ(found[3]->altName, "@Device Feature/0xFFFF0000/01*004 e");
    EXPECT_EQ(found[0]->serial, "3276375E3036");
    EXPECT_EQ(found[0]->ids.vendor, 0x0483);
    EXPECT_EQ(found[0]->ids.product, 0xDF11);
    EXPECT_EQ(found[0]->bcdDevice, 0x2200);
    EXPECT_EQ(found[0]->configuration, 1);
    EXPECT_EQ(found[0]->interfaceNumber, 0);
    EXPECT_EQ(found[0]->quirks, 0);
    EXPECT_EQ(found[0]->maxPacketSize0, 64);
    EXPECT_EQ(found[0]->functional.wTransferSize, 2048);
    EXPECT_EQ(found[0]->busNumber, 1);
    // The address is read back from the bus instead of being written here as a fixed number.
    EXPECT_EQ(found[0]->deviceAddress, bus.address(1));
    EXPECT_TRUE(found[0]->isDfuMode());
}

TEST_F(DiscoveryTest, MissingStringsReadAsUnknown)
{
    UsbEmu::DeviceDescription d = dfuDescription(0x1234, 0x0001, 0x0100, 0x0110, {2, 2});
    // Index 0 means "no string" in USB. The text "SER-1" stays in the table, but nothing refers to
    // it any more.
    d.device.iSerialNumber = 0;
    bus.plug(std::make_shared<DescribedDevice>(d));
    const DfuInterfaceList found = find();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->altName, "UNKNOWN");
    EXPECT_EQ(found[1]->altName, "alt1");
    EXPECT_EQ(found[0]->serial, "UNKNOWN");
}

struct FilterCase {
    const char* name;
    // Applied to the fixture's finder just before the search; fields it does not touch keep their
    // defaults.
    std::function<void(DfuFinder&)> set;
    std::vector<int> alts; // of the DfuSe device, in order
    bool runtime;          // the run-time device's record is there too
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FilterCase. Without it, a failure would print the struct as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTest : public DiscoveryTest, public ::testing::WithParamInterface<FilterCase> {};

// A DfuSe bootloader (four alternate settings) and a run-time device on one bus.
TEST_P(FilterTest, SelectsRecords)
{
    bus.plug(std::make_shared<UsbEmu::DfuseDevice>());
    UsbEmu::RuntimeDevice::Config runtime;
    // Same vendor as the DfuSe device but another product, so a vendor-only pattern matches both
    // devices while a full id pair tells them apart.
    runtime.vendor = 0x0483;
    runtime.product = 0x5740;
    runtime.serial = "RT-7";
    bus.plug(std::make_shared<UsbEmu::RuntimeDevice>(runtime));
    GetParam().set(finder);

    // Devices come in libusb's list order, which need not be the order of plugging.
    std::vector<int> alts;
    // Run-time records are only counted, which keeps the result independent of device order. The
    // order of alternate settings within the DfuSe device is still checked.
    int runtimeRecords = 0;
    for (const auto& record : find()) {
        if (record->isDfuMode())
            alts.push_back(record->altSetting);
        else
            ++runtimeRecords;
    }
    EXPECT_EQ(alts, GetParam().alts);
    EXPECT_EQ(runtimeRecords, GetParam().runtime ? 1 : 0);
}

// dfuIds, dfuSerial and altName narrow only the DFU-mode records, and runtimeIds and runtimeSerial
// only the run-time ones: OtherVendor drops all four settings yet keeps the run-time record.
// Interface, configuration and path apply to both kinds. An id of -1 matches anything, so {0x0483,
// -1} accepts products 0xDF11 and 0x5740 alike.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(
        FilterCase{"None", [](DfuFinder&) {}, {0, 1, 2, 3}, true},
        FilterCase{"AltIndexZeroKeepsRunTime", [](DfuFinder& f) { f.altIndex = 0; }, {0}, true},
        FilterCase{"DfuModeOnly", [](DfuFinder& f) { f.dfuModeOnly = true; }, {0, 1, 2, 3}, false},
        FilterCase{"VendorPattern", [](DfuFinder& f) { f.dfuIds = {0x0483, -1}; f.runtimeIds = {0x0483, -1}; },
                   {0, 1, 2, 3}, true},
        FilterCase{"ProductIds", [](DfuFinder& f) { f.dfuIds = {0x0483, 0xDF11}; f.runtimeIds = {0x0483, 0xDF11}; },
                   {0, 1, 2, 3}, false},
        FilterCase{"OtherVendor", [](DfuFinder& f) { f.dfuIds = {0x0484, -1}; }, {}, true},
        FilterCase{"AltName", [](DfuFinder& f) { f.altName = "@OTP Memory /0x1FFF7800/01*512 e,01*016 e"; }, {2}, true},
        FilterCase{"DfuSerial", [](DfuFinder& f) { f.dfuSerial = "nope"; }, {}, true},
        FilterCase{"RuntimeSerial", [](DfuFinder& f) { f.runtimeSerial = "RT-8"; }, {0, 1, 2, 3}, false},
        FilterCase{"InterfaceIndex", [](DfuFinder& f) { f.interfaceIndex = 1; }, {}, false},
        FilterCase{"Configuration", [](DfuFinder& f) { f.configuration = 2; }, {}, false},
        FilterCase{"PathOfNone", [](DfuFinder& f) { f.path = "9-9"; }, {}, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, PathSelectsOneDeviceAndResetClearsEveryFilter)
{
    bus.plug(std::make_shared<UsbEmu::PlainDfuDevice>());
    const DfuInterfaceList all = find();
    ASSERT_EQ(all.size(), 1u);
    // The path is taken from a found record because the part after the bus number is not fixed, as
    // the pattern below allows.
    const std::string path = DfuFinder::devicePath(all[0]->device);
    EXPECT_THAT(path, ::testing::MatchesRegex("1-[0-9]+"));
    finder.path = path;
    EXPECT_EQ(find().size(), 1u);

    // These are set on top of the path, which is still in force, so one reset has to clear them
    // all.
    finder.altIndex = 3;
    finder.dfuModeOnly = true;
    finder.altName = "x";
    finder.dfuIds = {1, 2};
    finder.reset();
    EXPECT_TRUE(finder.path.empty());
    // Unset is -1 and not 0, because 0 is a real choice that selects alternate setting 0.
    EXPECT_EQ(finder.altIndex, -1);
    EXPECT_FALSE(finder.dfuModeOnly);
    EXPECT_TRUE(finder.altName.empty());
    EXPECT_EQ(finder.dfuIds.vendor, -1);
    EXPECT_EQ(find().size(), 1u);
}

TEST_F(DiscoveryTest, DeviceThatCannotBeOpenedWarnsOncePerInterfaceAndYieldsNothing)
{
    UsbEmu::DfuseDevice::Config config;
    config.faults.refuseOpen = true; // four alternate settings, one interface
    bus.plug(std::make_shared<UsbEmu::DfuseDevice>(config));

    EXPECT_THAT(find(), IsEmpty());
    // A single entry for four alternate settings: warning once per setting would make the list
    // longer and fail the comparison.
    std::vector<std::string> expected = {
        "Cannot open DFU device 0483:df11 \nPlease check that you have installed the correct driver."};
#ifdef __linux__
    // On Linux a second warning must follow the first; elsewhere the first stands alone.
    expected.push_back("Access to the device was denied. With the installed package, unplug the device and plug it "
                       "in again while logged in at this computer (not remotely). With a build from source, first "
                       "run sudo scripts/install-udev-rule in its folder, then unplug the device and plug it in again.");
#endif
    EXPECT_EQ(log.texts(LogLevel::Warning), expected);
}

TEST_F(DiscoveryTest, FilteredOutDeviceIsNeitherOpenedNorWarnedAbout)
{
    UsbEmu::DfuseDevice::Config config;
    // Refusing to open serves as a detector: an attempt to open the device would leave a warning
    // in the log, so an empty log shows that the ids were compared first.
    config.faults.refuseOpen = true;
    bus.plug(std::make_shared<UsbEmu::DfuseDevice>(config));
    finder.dfuIds = {0x1234, -1};
    EXPECT_THAT(find(), IsEmpty());
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(DiscoveryTest, NoDevicesGivesAnEmptyList)
{
    // An empty bus is an ordinary result: no record and no message at any level the recorder
    // keeps.
    EXPECT_THAT(find(), IsEmpty());
    EXPECT_THAT(log.records(), IsEmpty());
}

} // namespace
