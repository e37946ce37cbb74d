#include "dfufile.h"

#include "dfusebuilder.h"
#include "logrecorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace TestSupport;
using FwUpd::DfuFile;
namespace LogLevel = FwUpd::LogLevel;
using FwUpd::PrefixType;

namespace {

uint32_t storedCrc(const Bytes& file)
{
    const size_t n = file.size();
    return uint32_t(file[n - 4]) | uint32_t(file[n - 3]) << 8 | uint32_t(file[n - 2]) << 16 | uint32_t(file[n - 1]) << 24;
}

Bytes firstBytes(Bytes bytes, size_t n)
{
    bytes.resize(n);
    return bytes;
}

Bytes withPayloadByteChanged(Bytes file)
{
    file[3] ^= 0x40;
    return file;
}

class DfuFileTest : public ::testing::Test {
protected:
    LogRecorder log;
    std::shared_ptr<DfuFile> file = std::make_shared<DfuFile>(log.context);
};

// ---- DFU suffix ----

struct SuffixCase {
    const char* name;
    Bytes bytes;
    std::optional<std::string> error; // code 3 raise when set
    const char* missingReason;        // Warning reason when no suffix, else nullptr
    uint32_t suffixSize;
    int vendor;
    int product;
    uint16_t bcdDfu;
    uint32_t suffixCrc;
};

void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.name; }

const Bytes kValid = withSuffix(pattern(84), Suffix().withIds(0x0483, 0xDF11));

std::vector<SuffixCase> suffixCases()
{
    const Bytes changed = withPayloadByteChanged(kValid);
    const Bytes badSignature = withSuffix(pattern(84), Suffix{0xFFFF, 0xDF11, 0x0483, 0x011A, "UFE"});
    return {
        {"Valid", kValid, {}, nullptr, 16, 0x0483, 0xDF11, 0x011A, storedCrc(kValid)},
        {"OnlySuffix", withSuffix({}), {}, nullptr, 16, 0x0483, 0xDF11, 0x011A, storedCrc(withSuffix({}))},
        {"LengthTwenty", withSuffix(pattern(84), Suffix().withLength(20)), {}, nullptr, 20, 0x0483, 0xDF11, 0x011A,
         storedCrc(withSuffix(pattern(84), Suffix().withLength(20)))},
        {"CrcMismatchKeepsStoredCrc", changed, {}, "DFU suffix CRC does not match", 0, -1, -1, 0, storedCrc(changed)},
        {"TooShort", pattern(15), {}, "File too short for DFU suffix", 0, -1, -1, 0, 0xFFFFFFFFu},
        {"BadSignature", badSignature, {}, "Invalid DFU suffix signature", 0, -1, -1, 0, 0xFFFFFFFFu},
        {"LengthTwelve", withSuffix(pattern(84), Suffix().withLength(12)), "Unsupported DFU suffix length 12", nullptr,
         0, -1, -1, 0x011A, 0},
        {"LengthPastFile", withSuffix(pattern(14), Suffix().withLength(40)), "Invalid DFU suffix length 40", nullptr, 0,
         -1, -1, 0x011A, 0},
    };
}

class SuffixTest : public DfuFileTest, public ::testing::WithParamInterface<SuffixCase> {};

TEST_P(SuffixTest, LoadsAsTold)
{
    const SuffixCase& c = GetParam();
    TempFile onDisk(c.bytes);
    if (c.error) {
        log.expectRaise([&] { file->load(onDisk.path()); }, FwUpd::ErrorCode::FileInvalid, *c.error);
        EXPECT_EQ(file->suffixSize, 0u);
        EXPECT_EQ(file->bcdDfu, c.bcdDfu) << "bcdDFU is read before the length is judged";
        return;
    }

    file->load(onDisk.path());
    EXPECT_EQ(file->totalSize, c.bytes.size());
    EXPECT_EQ(file->data, c.bytes);
    EXPECT_EQ(file->suffixSize, c.suffixSize);
    EXPECT_EQ(file->ids.vendor, c.vendor);
    EXPECT_EQ(file->ids.product, c.product);
    EXPECT_EQ(file->bcdDfu, c.bcdDfu);
    EXPECT_EQ(file->suffixCrc, c.suffixCrc);
    EXPECT_EQ(file->prefixSize, 0u);

    const auto warnings = log.texts(LogLevel::Warning);
    const auto verbose = log.texts(LogLevel::Verbose);
    if (c.missingReason) {
        EXPECT_EQ(warnings, std::vector<std::string>{std::string("Missing suffix: ") + c.missingReason});
        EXPECT_EQ(file->bcdDevice, 0xFFFF);
    } else {
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(verbose, std::vector<std::string>{"DFU suffix version 11a\n"});
    }
}

INSTANTIATE_TEST_SUITE_P(Suffix, SuffixTest, ::testing::ValuesIn(suffixCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuFileTest, SuffixFieldsComeFromTheirOffsets)
{
    Suffix suffix;
    suffix.bcdDevice = 0x2200;
    suffix.vendor = 0x1209;
    suffix.product = 0x70B1;
    suffix.bcdDfu = 0x0110;
    const Bytes bytes = withSuffix(pattern(40), suffix);
    file->loadBytes(bytes.data(), bytes.size());
    EXPECT_EQ(file->bcdDevice, 0x2200);
    EXPECT_EQ(file->ids.vendor, 0x1209);
    EXPECT_EQ(file->ids.product, 0x70B1);
    EXPECT_EQ(file->bcdDfu, 0x0110);
}

// ---- prefixes ----

struct PrefixCase {
    const char* name;
    Bytes bytes;
    PrefixType type;
    uint32_t prefixSize;
    uint32_t prefixAddress;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

std::vector<PrefixCase> prefixCases()
{
    return {
        {"TiStellaris", withSuffix(concat(tiPrefix(0x40, 8), pattern(8))), PrefixType::TiStellaris, 8, 0x10000},
        {"TiStellarisWithoutSuffix", concat(tiPrefix(0x0800, 0), {}), PrefixType::TiStellaris, 8, 0x200000},
        {"SevenBytesAreTooFew", withSuffix(Bytes{0x01, 0x00, 0x40, 0x00, 0, 0, 0}), PrefixType::None, 0, 0},
        {"OneThenNonZeroIsNothing", withSuffix(concat({0x01, 0x05}, pattern(30))), PrefixType::None, 0, 0},
        {"NxpLpc", withSuffix(concat(nxpPrefix(4), pattern(4))), PrefixType::NxpLpc, 16, 0},
        {"NxpLpcTopBitsIgnored", withSuffix(nxpPrefix(4, 0xDA, 0xFF)), PrefixType::NxpLpc, 16, 0},
        {"NxpLpcNeedsSixteenBytes", withSuffix(firstBytes(nxpPrefix(4, 0xDA, 0xFF), 15)), PrefixType::None, 0, 0},
        {"LongSuffixIsNotImage", withSuffix(concat(nxpPrefix(4), pattern(4)), Suffix().withLength(24)),
         PrefixType::None, 0, 0},
        {"DfuSeContainer", DfuseBuilder().target(0).element(0x08000000, 4).build(), PrefixType::None, 0, 0},
    };
}

class PrefixTest : public DfuFileTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(PrefixTest, Detected)
{
    const PrefixCase& c = GetParam();
    file->loadBytes(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(file->prefixType, c.type);
    EXPECT_EQ(file->prefixSize, c.prefixSize);
    EXPECT_EQ(file->prefixAddress, c.prefixAddress);
    EXPECT_EQ(file->detectPrefix(), c.type != PrefixType::None);
}

INSTANTIATE_TEST_SUITE_P(Prefix, PrefixTest, ::testing::ValuesIn(prefixCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuFileTest, DetectPrefixKeepsTypeUntilReset)
{
    const Bytes ti = withSuffix(concat(tiPrefix(0x40, 8), pattern(8)));
    file->loadBytes(ti.data(), ti.size());
    file->data[0] = 0x55;
    EXPECT_FALSE(file->detectPrefix());
    EXPECT_EQ(file->prefixSize, 0u);
    EXPECT_EQ(file->prefixType, PrefixType::TiStellaris);

    file->reset();
    EXPECT_EQ(file->prefixType, PrefixType::None);
    EXPECT_EQ(file->prefixAddress, 0u);
    EXPECT_EQ(file->totalSize, 0u);
    EXPECT_TRUE(file->data.empty());
    EXPECT_EQ(file->suffixCrc, 0xFFFFFFFFu);
    EXPECT_EQ(file->bcdDevice, 0xFFFF);
    EXPECT_EQ(file->ids.vendor, -1);
    EXPECT_EQ(file->ids.product, -1);
    EXPECT_EQ(file->context, log.context);
}

// ---- ids ----

struct IdsCase {
    const char* name;
    std::optional<FwUpd::VidPid> suffixIds; // none: a file without suffix
    FwUpd::VidPid fileIds;
    FwUpd::VidPid matchBefore;
    FwUpd::VidPid matchAfter;
    std::vector<std::string> verbose;
};

void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.name; }

const std::vector<IdsCase> kIdsCases = {
    {"VendorOnly", FwUpd::VidPid{0x0483, 0xFFFF}, {0x0483, -1}, {-1, -1}, {0x0483, -1},
     {"Match vendor ID from file: 0483"}},
    {"SetFieldsStay", FwUpd::VidPid{0x0483, 0xFFFF}, {0x0483, -1}, {0x1234, -1}, {0x1234, -1}, {}},
    {"Both", FwUpd::VidPid{0x0483, 0xDF11}, {0x0483, 0xDF11}, {-1, -1}, {0x0483, 0xDF11},
     {"Match vendor ID from file: 0483", "Match product ID from file: df11"}},
    {"ProductOnly", FwUpd::VidPid{0x0483, 0xDF11}, {0x0483, 0xDF11}, {0x0694, -1}, {0x0694, 0xDF11},
     {"Match product ID from file: df11"}},
    {"AnyInSuffix", FwUpd::VidPid{0xFFFF, 0xFFFF}, {-1, -1}, {-1, -1}, {-1, -1}, {}},
    {"NoSuffix", std::nullopt, {-1, -1}, {-1, -1}, {-1, -1}, {}},
};

class IdsTest : public DfuFileTest, public ::testing::WithParamInterface<IdsCase> {};

TEST_P(IdsTest, FileIdsAndFillMatch)
{
    const IdsCase& c = GetParam();
    const Bytes bytes = c.suffixIds
                            ? withSuffix(pattern(20), Suffix().withIds(uint16_t(c.suffixIds->vendor),
                                                                       uint16_t(c.suffixIds->product)))
                            : pattern(20);
    file->loadBytes(bytes.data(), bytes.size());
    log.clear();

    const FwUpd::VidPid ids = file->fileIds();
    EXPECT_EQ(ids.vendor, c.fileIds.vendor);
    EXPECT_EQ(ids.product, c.fileIds.product);

    FwUpd::VidPid match = c.matchBefore;
    file->fillMatch(&match);
    EXPECT_EQ(match.vendor, c.matchAfter.vendor);
    EXPECT_EQ(match.product, c.matchAfter.product);
    EXPECT_EQ(log.texts(LogLevel::Verbose), c.verbose);
    file->fillMatch(nullptr); // nothing to fill, nothing happens
}

INSTANTIATE_TEST_SUITE_P(Ids, IdsTest, ::testing::ValuesIn(kIdsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DfuFileIds, MatchLinesNotFormattedBelowVerbose)
{
    LogRecorder log(LogLevel::Info);
    DfuFile file(log.context);
    const Bytes bytes = withSuffix(pattern(20));
    file.loadBytes(bytes.data(), bytes.size());
    FwUpd::VidPid match;
    file.fillMatch(&match);
    EXPECT_EQ(match.vendor, 0x0483);
    EXPECT_EQ(match.product, 0xDF11);
    EXPECT_TRUE(log.records().empty());
}

// ---- loading ----

TEST_F(DfuFileTest, MissingFileRaisesCodeTwo)
{
    const std::string name = TempFile({}).folder() + "/gone.dfu"; // the folder is already removed
    log.expectRaise([&] { file->load(name); }, FwUpd::ErrorCode::FileRead,
                    "Could not open file " + name + " for reading");
}

// Only a regular file is read: a folder or a FIFO (which would block the read for ever) is refused
// before it is opened, and so is a file of 2 GiB or more, before it is read.
struct RefusedEntryCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string reason; // after "Could not open file <path> for reading"; empty: "File size is too big"
};

void PrintTo(const RefusedEntryCase& c, std::ostream* os) { *os << c.name; }

class RefusedEntryTest : public DfuFileTest, public ::testing::WithParamInterface<RefusedEntryCase> {};

TEST_P(RefusedEntryTest, RaisesCodeTwoWithoutReading)
{
    const RefusedEntryCase& c = GetParam();
    TempFile folder({});
    const std::string path = folder.folder() + "/entry";
    std::filesystem::remove(folder.path());
    c.make(path);
    const std::string text = c.reason.empty() ? "File size is too big" : "Could not open file " + path + " for reading" + c.reason;
    log.expectRaise([&] { file->load(path); }, FwUpd::ErrorCode::FileRead, text);
    EXPECT_TRUE(file->data.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Loading, RefusedEntryTest,
    ::testing::Values(
        RefusedEntryCase{"Folder", [](const std::string& path) { std::filesystem::create_directory(path); },
                         ": it is not a regular file"},
#ifndef _WIN32
        RefusedEntryCase{"Fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                         ": it is not a regular file"},
#endif
        // Sparse: no disk space, and the size is refused before anything is read.
        RefusedEntryCase{"TwoGiB", [](const std::string& path) {
                             std::ofstream(path, std::ios::binary).put('\0');
                             std::filesystem::resize_file(path, uintmax_t(1) << 31);
                         }, ""}),
    [](const ::testing::TestParamInfo<RefusedEntryCase>& info) { return std::string(info.param.name); });

// Paths reach the engine as UTF-8 (what the window hands over); on Windows each must open
// through the wide API, including names outside the ANSI code page and beyond UTF-16's BMP.
struct NameCase {
    const char* label;
    const char* name; // UTF-8
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class DfuFileNameTest : public DfuFileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DfuFileNameTest, NonAsciiNameOpens)
{
    const Bytes bytes = withSuffix(pattern(40));
    TempFile onDisk(bytes, GetParam().name);
    file->load(onDisk.path());
    EXPECT_EQ(file->data, bytes);
    EXPECT_EQ(file->suffixSize, 16u);
    EXPECT_TRUE(log.texts(LogLevel::Warning).empty());
}

INSTANTIATE_TEST_SUITE_P(Utf8, DfuFileNameTest,
                         ::testing::Values(NameCase{"Latin", u8"Zo\u00eb fw.dfu"}, // in the ANSI code page
                                           NameCase{"Cyrillic", u8"\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.dfu"},
                                           NameCase{"Japanese", u8"\u30d5\u30a1\u30fc\u30e0.dfu"},
                                           NameCase{"OutsideBmp", u8"\U0001F527.dfu"},
                                           NameCase{"Folders", u8"Zo\u00eb/Downloads/fw.dfu"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DfuFileTest, NameThatIsNotUtf8RaisesCodeTwo)
{
    const std::string name = TempFile({}).folder() + "/\xff\xfe.dfu";
    log.expectRaise([&] { file->load(name); }, FwUpd::ErrorCode::FileRead,
                    "Could not open file " + name + " for reading");
}

TEST_F(DfuFileTest, EmptyFileIsARawImage)
{
    TempFile onDisk({});
    file->load(onDisk.path());
    EXPECT_EQ(file->totalSize, 0u);
    EXPECT_EQ(file->suffixSize, 0u);
    EXPECT_EQ(file->prefixSize, 0u);
    EXPECT_EQ(log.texts(LogLevel::Warning), std::vector<std::string>{"Missing suffix: File too short for DFU suffix"});
}

TEST_F(DfuFileTest, SecondLoadReplacesEverything)
{
    TempFile first(withSuffix(concat(tiPrefix(0x40, 8), pattern(8)), Suffix().withLength(20)));
    TempFile second(pattern(15));
    file->load(first.path());
    ASSERT_EQ(file->prefixType, PrefixType::TiStellaris);
    ASSERT_EQ(file->suffixSize, 20u);

    file->load(second.path());
    EXPECT_EQ(file->data, pattern(15));
    EXPECT_EQ(file->totalSize, 15u);
    EXPECT_EQ(file->suffixSize, 0u);
    EXPECT_EQ(file->prefixSize, 0u);
    EXPECT_EQ(file->prefixAddress, 0u);
    EXPECT_EQ(file->prefixType, PrefixType::None);
    EXPECT_EQ(file->bcdDfu, 0);
    EXPECT_EQ(file->ids.vendor, -1);
    EXPECT_EQ(file->suffixCrc, 0xFFFFFFFFu);
}

TEST_F(DfuFileTest, LoadBytesMatchesLoad)
{
    const Bytes bytes = DfuseBuilder().head(tiPrefix(0x20, 300)).target(0).element(0x08000000, 300).build();
    TempFile onDisk(bytes);
    file->load(onDisk.path());
    DfuFile fromMemory(log.context);
    fromMemory.loadBytes(bytes.data(), bytes.size());
    EXPECT_EQ(fromMemory.data, file->data);
    EXPECT_EQ(fromMemory.totalSize, file->totalSize);
    EXPECT_EQ(fromMemory.prefixSize, file->prefixSize);
    EXPECT_EQ(fromMemory.prefixAddress, file->prefixAddress);
    EXPECT_EQ(fromMemory.suffixSize, file->suffixSize);
    EXPECT_EQ(fromMemory.suffixCrc, file->suffixCrc);
    EXPECT_EQ(fromMemory.bcdDfu, file->bcdDfu);
    EXPECT_EQ(file->prefixSize, 8u);
    EXPECT_EQ(file->prefixAddress, 0x8000u);
}

} // namespace
