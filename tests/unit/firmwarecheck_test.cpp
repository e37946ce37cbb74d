// The verdict on a firmware file before any device is involved: what the window shows under the
// path, the same check the updater makes before its device search.
#include "firmwarecheck.h"

#include "dfusebuilder.h"
#include "firmwarefolder.h"
#include "logrecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using TestSupport::Bytes;
using TestSupport::DfuseBuilder;
using TestSupport::Suffix;
using TestSupport::TempFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const FwUpd::VidPid kBootloader{0x0483, 0xDF11};
const std::string kNotAFirmwareFile =
    "This is not a complete MERRIDEX firmware file: choose the .dfu file made for the MERRIDEX, or download it again.";
const std::string kCutShortOrDamaged =
    "This file was cut short or damaged: download it again from the MERRIDEX's firmware page.";
const std::string kNotADfuFile = "This is not a DFU firmware file: choose the .dfu file made for the MERRIDEX.";

std::string caution(const std::string& target)
{
    return "This file fits the MERRIDEX's update mode, but it does not say that it is MERRIDEX firmware (" + target +
           "): write it only if it came from the MERRIDEX's firmware page.";
}

enum class Stage { Good, Load, Check }; // where a bad file is refused
struct VerdictCase {
    const char* name;
    std::function<std::string(std::unique_ptr<TempFile>&)> path; // may keep a file alive in the holder
    Stage stage;
    std::string line;    // the summary of a good file, the problem of a bad one
    std::string caution; // a good file's, empty when it names the MERRIDEX; a bad one's Error
    const char* realName = nullptr; // a file of the firmware folder: skipped when it is missing
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string(std::unique_ptr<TempFile>&)> realFile(const char* name)
{
    return [name](std::unique_ptr<TempFile>&) { return TestSupport::realFirmware(name).path; };
}

std::function<std::string(std::unique_ptr<TempFile>&)> written(Bytes bytes)
{
    return [bytes](std::unique_ptr<TempFile>& holder) {
        holder = std::make_unique<TempFile>(bytes);
        return holder->path();
    };
}

Bytes cutTo(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

Bytes withByteFlipped(Bytes bytes, size_t at)
{
    bytes.at(at) ^= 0x40;
    return bytes;
}

class FirmwareVerdictTest : public ::testing::TestWithParam<VerdictCase> {
protected:
    // The file's path, or empty when the test is skipped.
    std::string path()
    {
        const VerdictCase& c = GetParam();
        if (c.realName && !TestSupport::realFirmware(c.realName).missing.empty())
            return {};
        return c.path(m_holder);
    }

private:
    std::unique_ptr<TempFile> m_holder;
};

// What the window shows under the path.
TEST_P(FirmwareVerdictTest, SaysWhatTheFileHoldsOrWhatIsWrong)
{
    const VerdictCase& c = GetParam();
    const std::string file = path();
    if (file.empty())
        GTEST_SKIP() << TestSupport::realFirmware(c.realName).missing;
    const FwUpd::FirmwareVerdict verdict = FwUpd::judgeFirmwareFile(file, "MERRIDEX", kBootloader, 0);
    EXPECT_EQ(verdict.good, c.stage == Stage::Good);
    EXPECT_EQ(verdict.good ? verdict.summary : verdict.problem, c.line);
    EXPECT_TRUE(verdict.good ? verdict.problem.empty() : verdict.summary.empty());
    if (verdict.good) {
        EXPECT_EQ(verdict.found.caution, c.caution);
    }
}

// What the update's check before the device search logs: a bad file's Error names its real defect and
// the plain sentence follows as a Warning, carried by the Error too; a file that does not name the
// MERRIDEX passes with that sentence as a Warning.
TEST_P(FirmwareVerdictTest, EarlyCheckLogsTheDefectThenWhatToDo)
{
    const VerdictCase& c = GetParam();
    const std::string file = path();
    if (file.empty())
        GTEST_SKIP() << TestSupport::realFirmware(c.realName).missing;
    LogRecorder log(FwUpd::LogLevel::Warning);
    log.context->setDeviceName("MERRIDEX");
    auto dfuFile = std::make_shared<FwUpd::DfuFile>(log.context);
    std::vector<std::string> advice;
    bool passed = false;
    try {
        FwUpd::loadFirmwareFile(*dfuFile, file);
        FwUpd::checkDfuseFirmware(log.context, *dfuFile, kBootloader, kBootloader, 0);
        passed = true;
    } catch (const FwUpd::Error& e) {
        advice = e.advice;
    }
    ASSERT_EQ(passed, c.stage == Stage::Good);

    const std::vector<FwUpd::LogMsg> records = log.records();
    const auto error = std::find_if(records.begin(), records.end(),
                                    [](const FwUpd::LogMsg& m) { return m.level == FwUpd::LogLevel::Error; });
    if (passed) {
        EXPECT_EQ(error, records.end());
        if (c.caution.empty())
            EXPECT_THAT(log.texts(FwUpd::LogLevel::Warning), IsEmpty());
        else
            EXPECT_THAT(log.texts(FwUpd::LogLevel::Warning), ElementsAre(c.caution));
        return;
    }
    ASSERT_NE(error, records.end());
    EXPECT_EQ(error->text, c.caution);
    EXPECT_THAT(log.texts(FwUpd::LogLevel::Error), ElementsAre(c.caution));
    // The window's line is the sentence the Error carries (the loader's own Error on a missing file).
    if (advice.empty())
        EXPECT_EQ(c.line, c.caution);
    else
        EXPECT_THAT(advice, ElementsAre(c.line));
    // The check logs its advice right after the Error; a failed load leaves that to the host, whose
    // own Error comes first.
    std::vector<std::string> after;
    for (auto record = error + 1; record != records.end(); ++record) {
        EXPECT_EQ(record->level, FwUpd::LogLevel::Warning);
        after.push_back(record->text);
    }
    if (c.stage == Stage::Check)
        EXPECT_THAT(after, ElementsAreArray(advice));
    else
        EXPECT_THAT(after, IsEmpty());
}

const std::string kText = "This is a text file, not firmware.\n";
const Bytes kFile = DfuseBuilder().target(0).element(0x08000000, 1000).build();

std::string longOddName()
{
    std::string name(40, 'A');
    name[1] = '\x07';
    name[2] = '\xC3';
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareVerdictTest,
    ::testing::Values(
        // Files nobody here wrote, with the element sizes their README lists: they fit the update mode
        // of every STM32 bootloader, and do not say that they are for the MERRIDEX.
        VerdictCase{"MicropythonTwoElements", realFile("micropython-f407.dfu"), Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 2 elements \xC2\xB7 322,176 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x0806B0BF",
                    caution("its target is named \"ST...\""), "micropython-f407.dfu"},
        VerdictCase{"SpikeMbootOneElement", realFile("spike-mboot.dfu"), Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 1 element \xC2\xB7 32,752 bytes \xC2\xB7 "
                    "0x08008000\xE2\x80\x93" "0x0800FFEF",
                    caution("its target is named \"ST...\""), "spike-mboot.dfu"},
        VerdictCase{"SpikeFirmwareForAnotherDevice", realFile("spike-firmware.dfu"), Stage::Check,
                    "This firmware file is for another device (0694:0008), not for the MERRIDEX.",
                    "Error: File ID 0694:0008 does not match device (0483:df11 or 0483:df11)", "spike-firmware.dfu"},
        // The same shapes built here, so that the verdicts hold without the folder.
        VerdictCase{"BuiltF4Image", written(TestSupport::twoElementF4Image()), Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 2 elements \xC2\xB7 322,176 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x0806B0BF", ""},
        VerdictCase{"BuiltForAnotherDevice",
                    written(DfuseBuilder().target(0).element(0x08000000, 1000).suffix(Suffix{}.withIds(0x0694, 0x0008)).build()),
                    Stage::Check, "This firmware file is for another device (0694:0008), not for the MERRIDEX.",
                    "Error: File ID 0694:0008 does not match device (0483:df11 or 0483:df11)"},
        // A suffix that names any device fits the MERRIDEX too; the target's name says whose it is.
        VerdictCase{"AnyIds",
                    written(DfuseBuilder().target(0).element(0x08000000, 1000).suffix(Suffix{}.withIds(0xFFFF, 0xFFFF)).build()),
                    Stage::Good,
                    "DfuSe firmware for any device \xC2\xB7 1 element \xC2\xB7 1,000 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x080003E7", ""},
        // Only the targets for the alternate setting that is written count, each of them.
        VerdictCase{"UnnamedTarget", written(DfuseBuilder().target(0, "").element(0x08000000, 1000).build()),
                    Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 1 element \xC2\xB7 1,000 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x080003E7",
                    caution("its target has no name")},
        VerdictCase{"SecondTargetNamedOtherwise",
                    written(DfuseBuilder().target(0).element(0x08000000, 16).target(0, "MERRIDEX2").element(0x08000010, 16).build()),
                    Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 2 elements \xC2\xB7 32 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x0800001F",
                    caution("its target is named \"MERRIDEX2\"")},
        VerdictCase{"OtherSettingsTargetNamedOtherwise",
                    written(DfuseBuilder().target(0).element(0x08000000, 16).target(1, "Option Bytes").element(0x1FFFC000, 16).build()),
                    Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 1 element \xC2\xB7 16 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x0800000F", ""},
        VerdictCase{"OddLongName", written(DfuseBuilder().target(0, longOddName()).element(0x08000000, 16).build()),
                    Stage::Good,
                    "DfuSe firmware for 0483:df11 \xC2\xB7 1 element \xC2\xB7 16 bytes \xC2\xB7 "
                    "0x08000000\xE2\x80\x93" "0x0800000F",
                    caution("its target is named \"A??" + std::string(29, 'A') + "\xE2\x80\xA6\"")},
        // Each bad file by its real defect.
        VerdictCase{"EmptyFile", written(Bytes()), Stage::Check,
                    "This file is empty: download the .dfu file made for the MERRIDEX again.", "The file is empty"},
        VerdictCase{"TextFile", written(Bytes(kText.begin(), kText.end())), Stage::Check, kNotADfuFile,
                    "The file has no DFU suffix: it is not a DFU file"},
        VerdictCase{"PlainBinary", written(TestSupport::pattern(4096)), Stage::Check, kNotADfuFile,
                    "The file has no DFU suffix: it is not a DFU file"},
        VerdictCase{"DownloadCutShort", written(cutTo(kFile, 700)), Stage::Check, kCutShortOrDamaged,
                    "The file ends after 700 bytes, before the end of its DfuSe image and DFU suffix: it was cut short"},
        VerdictCase{"CutInsideTheDfusePrefix", written(cutTo(kFile, 8)), Stage::Check, kCutShortOrDamaged,
                    "The file ends after 8 bytes, before the end of its DfuSe image and DFU suffix: it was cut short"},
        VerdictCase{"CutInsideTheSuffix", written(cutTo(kFile, kFile.size() - 4)), Stage::Check, kCutShortOrDamaged,
                    "The file ends after 1305 bytes, before the end of its DfuSe image and DFU suffix: it was cut short"},
        VerdictCase{"DfuseImageWithoutSuffix",
                    written(DfuseBuilder().target(0).element(0x08000000, 1000).noSuffix().build()), Stage::Check,
                    kCutShortOrDamaged, "The file holds a DfuSe image without a valid DFU suffix after it: it is damaged"},
        VerdictCase{"ByteChanged", written(withByteFlipped(kFile, 500)), Stage::Check, kCutShortOrDamaged,
                    "The file does not match the CRC of its DFU suffix: it is damaged"},
        VerdictCase{"SuffixLengthImpossible",
                    written(DfuseBuilder().target(0).element(0x08000000, 1000).suffix(Suffix{}.withLength(12)).build()),
                    Stage::Load, kCutShortOrDamaged, "Unsupported DFU suffix length 12"},
        VerdictCase{"PlainDfuFile",
                    written(TestSupport::withSuffix(TestSupport::pattern(1000), Suffix{}.withDfuVersion(0x0110))),
                    Stage::Check,
                    "This DFU file is not in the DfuSe format that the MERRIDEX takes: choose the .dfu file made "
                    "for the MERRIDEX.",
                    "The file is a DFU file of suffix version 110, not a DfuSe file"},
        // A whole file whose container was made wrong: the walker's own Error names what is wrong.
        VerdictCase{"ContainerCutBeforeItsSuffix",
                    written(DfuseBuilder().target(0).element(0x08000000, 1000).truncateTo(600).build()), Stage::Check,
                    kNotAFirmwareFile, "File too small for element size"},
        VerdictCase{"NothingForTheFlash", written(DfuseBuilder().target(1).element(0x1FFFC000, 16).build()),
                    Stage::Check,
                    "This file holds nothing to write into the MERRIDEX: choose the .dfu file made for the MERRIDEX.",
                    "The file holds no image for alternate setting 0"},
        // No advice follows a file that cannot be read: the Error itself says it.
        VerdictCase{"MissingFile", [](std::unique_ptr<TempFile>&) { return std::string("/nonexistent/firmware.dfu"); },
                    Stage::Load, "Could not open file /nonexistent/firmware.dfu for reading",
                    "Could not open file /nonexistent/firmware.dfu for reading"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

} // namespace
