/*
 * Runs MemoryLayout over a table of memory map texts and compares the segments, the return value
 * and the log lines of each level with what the row expects. A row that carries an error text
 * expects parse to raise it and to leave no segments. Further tests pin the exact Verbose lines, a
 * log threshold that lets none of them through, lookups by address where two groups overlap, and
 * clear. Log texts are compared whole, so rewording a message in the parser means changing the
 * rows here too.
 */
#include "memorylayout.h"

#include "logrecorder.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace LogLevel = FwUpd::LogLevel;
using FwUpd::MemoryLayout;
using FwUpd::MemorySegment;

namespace FwUpd {
// Stands in namespace FwUpd because the vector comparison behind EXPECT_EQ finds it by
// argument-dependent lookup; in the unnamed namespace below it would not be found. It compares
// field by field, so a field added to MemorySegment goes untested until it is added here.
bool operator==(const MemorySegment& a, const MemorySegment& b)
{
    return a.start == b.start && a.end == b.end && a.pageSize == b.pageSize && a.flags == b.flags;
}
// Found by GoogleTest through the argument's namespace, so a failed comparison shows readable
// ranges.
void PrintTo(const MemorySegment& s, std::ostream* os)
{
    // Even with ten digits in both decimal numbers the text takes 56 characters and the closing
    // NUL, so it fits.
    char text[80];
    // The cast makes the flags argument match %u, which a small integer type promoted to int would
    // not.
    std::snprintf(text, sizeof text, "{0x%08x-0x%08x page %u flags %u}", s.start, s.end, s.pageSize, unsigned(s.flags));
    *os << text;
}
} // namespace FwUpd

namespace {

constexpr uint8_t R = MemorySegment::Readable;
constexpr uint8_t E = MemorySegment::Erasable;
constexpr uint8_t W = MemorySegment::Writeable;
// Expected for type letter e. Under the exact name "Device Feature" the rows expect it whatever
// the type is: a, e, g or none at all. One blank after that name and g means REW again.
constexpr uint8_t RW = R | W;
// Expected for type letter g, as R is for a; a letter such as x gives a segment without rights,
// which is kept all the same.
constexpr uint8_t REW = R | E | W;

// The end is the address of the last byte, not the one after it: one page of 16 bytes from 0 is
// seg(0, 15, 16, R), and a single byte has its start equal to its end.
MemorySegment seg(uint32_t start, uint32_t end, uint32_t pageSize, uint8_t flags)
{
    MemorySegment s;
    s.start = start;
    s.end = end;
    s.pageSize = pageSize;
    s.flags = flags;
    return s;
}

struct MapCase {
    const char* name;
    // A std::string rather than a char pointer, because StopsAtNul holds a NUL: its length 24 is
    // 12 characters, the NUL and 11 more, and the group after the NUL must not be read.
    std::string text;
    // What parse returns; not looked at when error is set, since the call then raises instead of
    // returning.
    bool parsed;
    // Null when no Info line may appear. Refused maps set it too, because the name is logged
    // before the bad segment or address is met.
    const char* interfaceName; // the name in the Info line, when parsed
    // In map order. Within a group each descriptor starts where the one before it ended, while a
    // new group starts at its own address.
    std::vector<MemorySegment> segments;
    // Compared in order and to the last character, including the line break that ends "No valid
    // type for segment 1". Segment numbers run on across groups and count skipped descriptors.
    std::vector<std::string> warnings;
    // Last and defaulted, so that rows without an error can leave it out.
    const char* error = nullptr; // when the map is refused: the text of the Error, and no segments
};

// Prints the map beside the name, so a failure can be reproduced from the output alone.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name << " \"" << c.text << "\""; }

// Several of the published maps have a blank where the multiplier stands, as in "01*016 e".
// Defined before kMaps, which copies it during static initialization; that runs in order of
// definition within a file.
const std::string kMultiplierBlank = "Non-valid multiplier ' ', assuming bytes";
// The refusal texts in kMaps spell this name out, so the two must change together.
const char* const kDevice = "MERRIDEX";

// Worked example, TwoDescriptors: 2 pages of 16 KiB fill 0x08000000 to 0x08007FFF, so the 3 pages
// of 128 KiB start at 0x08008000 and end at 0x08067FFF. The rows on large sizes catch arithmetic
// done in 32 bits: 1048577 pages of 4 KiB are 4 GiB and 4096 bytes, which would wrap to a
// harmless-looking 4096. Two pages of 2 GiB from 0 end exactly at 0xFFFFFFFF and are accepted, but
// a single page of 4 GiB is refused, although it ends there too.
const std::vector<MapCase> kMaps = {
    // Examples of the map grammar and its lenient rules.
    {"TwoDescriptors", "@Flash /0x08000000/02*016Ka,03*128Kg", true, "Flash ",
     {seg(0x08000000, 0x08007FFF, 16384, R), seg(0x08008000, 0x08067FFF, 131072, REW)}, {}},
    {"NoAt", "Flash/0x08000000/1*1Kg", false, nullptr, {}, {"Could not read name, sscanf returned 0"}},
    {"Empty", "", false, nullptr, {}, {"Could not read name, sscanf returned -1"}},
    {"OnlyAt", "@", false, nullptr, {}, {"Could not read name, sscanf returned -1"}},
    {"SlashAfterAt", "@/0x08000000/1*1Kg", false, nullptr, {}, {"Could not read name, sscanf returned 0"}},
    {"NameOnly", "@Flash", true, "Flash", {}, {}},
    {"NameAndSlash", "@Flash/", true, "Flash", {}, {}},
    {"MultiplierTakenAsType", "@Flash/0x08000000/4*16g,1*1Ka", true, "Flash",
     {seg(0x08000000, 0x0800003F, 16, REW), seg(0x08000040, 0x0800043F, 1024, R)},
     {"Non-valid multiplier 'g', interpreted as type identifier instead"}},
    {"TypeAfterLetterMultiplier", "@Flash/0x0/1*16ga", true, "Flash", {seg(0, 15, 16, R)},
     {"Non-valid multiplier 'g', assuming bytes"}},
    {"LongTypeThenCommaEnds", "@Flash/0x08000000/1*1Kab,1*1Ka", true, "Flash", {},
     {"Parsing type identifier 'ab' failed for segment 1"}},
    {"LongTypeThenGroupGoesOn", "@Flash/0x08000000/1*1Kab/0x10000000/1*1Ka", true, "Flash",
     {seg(0x10000000, 0x100003FF, 1024, R)}, {"Parsing type identifier 'ab' failed for segment 1"}},
    {"TypeWithoutRights", "@Flash/0x0/1*1Kx", true, "Flash", {seg(0, 0x3FF, 1024, 0)}, {}},
    {"UnknownMultiplierNoType", "@Flash/0x08000000/1*4Q/0x08000000/1*4Ba", true, "Flash",
     {seg(0x08000000, 0x08000003, 4, R)},
     {"Non-valid multiplier 'Q', assuming bytes", "No valid type for segment 1\n"}},
    {"SkippedDescriptorsAreCounted", "@Flash/0x08000000/1*4Ba,1*4Kab/0x08000004/1*4Ba", true, "Flash",
     {seg(0x08000000, 0x08000003, 4, R), seg(0x08000004, 0x08000007, 4, R)},
     {"Parsing type identifier 'ab' failed for segment 2"}},
    {"MissingTypeEndsAtComma", "@Flash/0x0/1*4K,1*4Ka", true, "Flash", {}, {"No valid type for segment 1\n"}},
    {"DeviceFeatureNeverErasable", "@Device Feature/0xFFFF0000/01*004Bg", true, "Device Feature",
     {seg(0xFFFF0000, 0xFFFF0003, 4, RW)}, {}},
    {"DeviceFeatureKilo", "@Device Feature/0x0/2*1Ka", true, "Device Feature", {seg(0, 0x7FF, 1024, RW)}, {}},
    {"DeviceFeatureOddMultiplier", "@Device Feature/0x0/1*8Z", true, "Device Feature", {seg(0, 7, 8, RW)},
     {"Non-valid multiplier 'Z', assuming bytes"}},
    {"DeviceFeatureNameMustBeExact", "@Device Feature /0xFFFF0000/1*4Bg", true, "Device Feature ",
     {seg(0xFFFF0000, 0xFFFF0003, 4, REW)}, {}},
    {"TwoGroupsNumberAcross", "@Flash/0x08000000/1*16Kab/0x10000000/1*1Kgg", true, "Flash", {},
     {"Parsing type identifier 'ab' failed for segment 1", "Parsing type identifier 'gg' failed for segment 2"}},
    {"TwoGroups", "@Flash/0x08000000/1*16Ka/0x10000000/1*1Kg", true, "Flash",
     {seg(0x08000000, 0x08003FFF, 16384, R), seg(0x10000000, 0x100003FF, 1024, REW)}, {}},
    {"Mega", "@RAM/0x20000000/1*1Mg", true, "RAM", {seg(0x20000000, 0x200FFFFF, 1048576, REW)}, {}},
    {"BlanksBeforeNumbers", "@X/0x \t8000/ 2* 4Bg", true, "X", {seg(0x8000, 0x8007, 4, REW)}, {}},
    {"UpperCaseHex", "@X/0xABCDEF00/1*1Bg", true, "X", {seg(0xABCDEF00, 0xABCDEF00, 1, REW)}, {}},
    {"BlankBeforeStarEndsGroup", "@X/0x0/1 *4Bg", true, "X", {}, {}},
    {"NoClosingSlash", "@X/0x08000000", true, "X", {}, {}},
    {"NoHexDigits", "@X/0x/1*1Bg", true, "X", {}, {}},
    {"NoMultiplier", "@X/0x0/1*16", true, "X", {}, {}},
    {"StopsAtNul", std::string("@X/0x0/1*1Bg\0/0x10/1*1Bg", 24), true, "X", {seg(0, 0, 1, REW)}, {}},
    // Maps published by real bootloaders.
    {"F4InternalFlash", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", true, "Internal Flash  ",
     {seg(0x08000000, 0x0800FFFF, 16384, REW), seg(0x08010000, 0x0801FFFF, 65536, REW),
      seg(0x08020000, 0x080FFFFF, 131072, REW)},
     {}},
    {"F4OptionBytes", "@Option Bytes  /0x1FFFC000/01*016 e", true, "Option Bytes  ",
     {seg(0x1FFFC000, 0x1FFFC00F, 16, RW)}, {kMultiplierBlank}},
    {"F4Otp", "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", true, "OTP Memory ",
     {seg(0x1FFF7800, 0x1FFF79FF, 512, RW), seg(0x1FFF7A00, 0x1FFF7A0F, 16, RW)},
     {kMultiplierBlank, kMultiplierBlank}},
    {"F4DeviceFeature", "@Device Feature/0xFFFF0000/01*004 e", true, "Device Feature",
     {seg(0xFFFF0000, 0xFFFF0003, 4, RW)}, {kMultiplierBlank}},
    {"H7InternalFlash", "@Internal Flash   /0x08000000/16*128Kg", true, "Internal Flash   ",
     {seg(0x08000000, 0x081FFFFF, 131072, REW)}, {}},
    {"F1InternalFlash", "@Internal Flash  /0x08000000/128*002Kg", true, "Internal Flash  ",
     {seg(0x08000000, 0x0803FFFF, 2048, REW)}, {}},
    {"F0InternalFlash", "@Internal Flash  /0x08000000/064*0002Kg", true, "Internal Flash  ",
     {seg(0x08000000, 0x0801FFFF, 2048, REW)}, {}},
    {"G4OptionBytes", "@Option Bytes   /0x1FFF7800/01*40Be", true, "Option Bytes   ",
     {seg(0x1FFF7800, 0x1FFF7827, 40, RW)}, {}},
    {"G4Otp", "@OTP Memory   /0x1FFF7000/01*01Ke", true, "OTP Memory   ", {seg(0x1FFF7000, 0x1FFF73FF, 1024, RW)},
     {}},
    // Sizes and ends past 32 bits: read in full up to the last address, refused past it.
    {"EndsAtLastAddress", "@Device Feature/0xFFFFFFFC/1*4Bg", true, "Device Feature",
     {seg(0xFFFFFFFC, 0xFFFFFFFF, 4, RW)}, {}},
    {"PastLastAddress", "@Flash/0xFFFFFFFC/1*5Bg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (1*5Bg from 0xFFFFFFFC) runs past 0xFFFFFFFF"},
    {"TwoGiBPagesFromZero", "@Flash/0x0/02*2048Mg", true, "Flash", {seg(0, 0xFFFFFFFF, 0x80000000, REW)}, {}},
    {"TwoGiBPagesPastTheEnd", "@Internal Flash  /0x08000000/02*2048Mg", false, "Internal Flash  ", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (02*2048Mg from 0x08000000) runs past 0xFFFFFFFF"},
    {"NothingAfterLastAddress", "@RAM/0xC0000000/1*1024Mg,1*1Bg", false, "RAM", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 2 (1*1Bg from 0x100000000) runs past 0xFFFFFFFF"},
    {"CountTimesSizeWraps", "@Flash/0x0/1048577*4Kg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (1048577*4Kg from 0x00000000) runs past 0xFFFFFFFF"},
    {"SizeTimesMultiplierWraps", "@Flash/0x0/1*4097Mg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (1*4097Mg from 0x00000000) runs past 0xFFFFFFFF"},
    {"CountWiderThan32Bits", "@Flash/0x0/ 4294967297* 1Bg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (4294967297* 1Bg from 0x00000000) runs past 0xFFFFFFFF"},
    {"SizeWiderThan64Bits", "@Flash/0x0/1*99999999999999999999999Bg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (1*99999999999999999999999Bg from 0x00000000) runs "
     "past 0xFFFFFFFF"},
    {"WholeSpaceInBytes", "@Flash/0x0/4294967296*1Bg", true, "Flash", {seg(0, 0xFFFFFFFF, 1, REW)}, {}},
    {"PageOfFourGiB", "@Flash/0x0/1*4096Mg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: segment 1 (1*4096Mg) has a page of 4 GiB"},
    {"AddressWiderThan32Bits", "@Flash/0x 108000000/1*1Kg", false, "Flash", {}, {},
     "The MERRIDEX's memory map cannot be read: the address 0x108000000 lies past 0xFFFFFFFF"},
    {"AddressWithLeadingZeros", "@Flash/0x0000000008000000/1*1Kg", true, "Flash",
     {seg(0x08000000, 0x080003FF, 1024, REW)}, {}},
    {"NoPagesAtZero", "@Flash/0x0/0*1Kg,1*1Ka", true, "Flash", {seg(0, 0x3FF, 1024, R)},
     {"Segment 1 (0*1Kg) holds no memory and is left out"}},
    {"EmptyPages", "@Flash/0x08000000/1*0Kg/0x08000000/1*1Ka", true, "Flash", {seg(0x08000000, 0x080003FF, 1024, R)},
     {"Segment 1 (1*0Kg) holds no memory and is left out"}},
};

// GoogleTest builds a new fixture for each row, so neither log lines nor segments carry over
// between maps.
class MemoryMapTest : public ::testing::TestWithParam<MapCase> {
protected:
    // Set before the first parse, since the refusal texts name the device.
    MemoryMapTest() { log.context->setDeviceName(kDevice); }

    LogRecorder log;
    MemoryLayout layout;
};

TEST_P(MemoryMapTest, Parses)
{
    const MapCase& c = GetParam();
    // Leaves one segment at 0 behind; if parse kept it, the comparison of segments below would
    // fail for every row, refused maps included.
    layout.parse(log.context, "@Stale/0x0/1*1Kg"); // parse starts from an empty list
    // Drops the lines of the stale map, which would otherwise be counted with those of the row.
    log.clear();

    if (c.error) {
        log.expectRaise([&] { layout.parse(log.context, c.text); }, FwUpd::ErrorCode::Usb, c.error);
    } else {
        EXPECT_EQ(layout.parse(log.context, c.text), c.parsed);
        // A map that is merely not understood returns false with a Warning; an Error belongs to
        // the refused ones alone.
        EXPECT_TRUE(log.texts(LogLevel::Error).empty());
    }
    // Checked after a refusal too: in NothingAfterLastAddress the first descriptor fits, yet its
    // segment must be gone once the second is refused.
    EXPECT_EQ(layout.segments(), c.segments);
    EXPECT_EQ(log.texts(LogLevel::Warning), c.warnings);
    const auto info = log.texts(LogLevel::Info);
    if (c.interfaceName)
        EXPECT_EQ(info, std::vector<std::string>{std::string("DfuSe interface name: \"") + c.interfaceName + "\""});
    else
        EXPECT_TRUE(info.empty());
    // Left out for refused maps: their expected list is empty, which says nothing about lines
    // logged for descriptors read before the refusal.
    if (!c.error) {
        EXPECT_EQ(log.texts(LogLevel::Verbose).size(), c.segments.size()) << "one Verbose line per segment";
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Maps, MemoryMapTest, ::testing::ValuesIn(kMaps),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the layout of the lines, with their padding and line break. The last segment's total,
// 4294967296, needs more than 32 bits and would show as 0 if it were cut to them.
TEST(MemoryLayout, SegmentLinesShowSizesAndRights)
{
    LogRecorder log;
    MemoryLayout layout;
    // The last two groups both start at 0: overlapping groups are accepted and listed as they
    // come.
    ASSERT_TRUE(layout.parse(log.context, "@Flash /0x08000000/02*016Ka,03*128Kg/0x0/1*1Kx/0x0/2*2048Mg"));
    EXPECT_EQ(log.texts(LogLevel::Verbose),
              (std::vector<std::string>{"Memory segment at 0x08000000   2 x 16384 = 32768 (r)\n",
                                        "Memory segment at 0x08008000   3 x 131072 = 393216 (rew)\n",
                                        "Memory segment at 0x00000000   1 x 1024 =  1024 ()\n",
                                        "Memory segment at 0x00000000   2 x 2147483648 = 4294967296 (rew)\n"}));
}

TEST(MemoryLayout, NothingFormattedAboveThreshold)
{
    LogRecorder log(LogLevel::Warning);
    MemoryLayout layout;
    // This map gives no Warning of its own, so the log must stay quite empty while the segment is
    // still stored.
    ASSERT_TRUE(layout.parse(log.context, "@Internal Flash  /0x08000000/04*016Kg"));
    EXPECT_EQ(layout.segments().size(), 1u);
    EXPECT_TRUE(log.records().empty());
}

struct LookupCase {
    const char* name;
    uint32_t address;
    bool found;
    // Compared only when a segment is found; the 0 in the other rows is a filler.
    uint32_t start; // of the segment found
    bool readable, erasable, writeable;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// Two overlapping groups: the read-only one is named first and wins where both hold an address.
const char* const kOverlapping = "@Flash/0x08000000/2*1Ka/0x08000400/4*1Kg";

// The first group covers 0x08000000 to 0x080007FF and the second 0x08000400 to 0x080013FF. In the
// shared part the rights are those of the first holder, not the union of both, so 0x08000400 is
// neither erasable nor writeable.
const std::vector<LookupCase> kLookups = {
    {"FirstByte", 0x08000000, true, 0x08000000, true, false, false},
    {"InBothFirstNamedWins", 0x08000400, true, 0x08000000, true, false, false},
    {"LastByteOfFirst", 0x080007FF, true, 0x08000000, true, false, false},
    {"OnlyInSecond", 0x08000800, true, 0x08000400, true, true, true},
    {"LastByteOfSecond", 0x080013FF, true, 0x08000400, true, true, true},
    {"PastTheEnd", 0x08001400, false, 0, false, false, false},
    {"Below", 0x07FFFFFF, false, 0, false, false, false},
};

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, FindsFirstHolder)
{
    const LookupCase& c = GetParam();
    LogRecorder log;
    MemoryLayout layout;
    ASSERT_TRUE(layout.parse(log.context, kOverlapping));
    const MemorySegment* found = layout.find(c.address);
    // Stops the test on a mismatch, so that the rights are not compared for a wrong lookup.
    ASSERT_EQ(found != nullptr, c.found);
    if (found) {
        EXPECT_EQ(found->start, c.start);
    }
    // Asked for addresses outside the map as well, where all three must answer false.
    EXPECT_EQ(layout.isReadable(c.address), c.readable);
    EXPECT_EQ(layout.isErasable(c.address), c.erasable);
    EXPECT_EQ(layout.isWriteable(c.address), c.writeable);
}

INSTANTIATE_TEST_SUITE_P(Lookup, LookupTest, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryLayout, ClearEmpties)
{
    LogRecorder log;
    MemoryLayout layout;
    // Goes through the parse that takes the context's implementation by reference; the other tests
    // hand over the context itself.
    ASSERT_TRUE(layout.parse(*log.context->impl(), "@Flash/0x08000000/1*1Kg"));
    // Shows that the right was there first, so that its absence below is the work of clear.
    ASSERT_TRUE(layout.isWriteable(0x08000000));
    layout.clear();
    EXPECT_TRUE(layout.segments().empty());
    EXPECT_FALSE(layout.isWriteable(0x08000000));
    EXPECT_EQ(layout.find(0x08000000), nullptr);
}

} // namespace
