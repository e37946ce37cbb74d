#include "firmwarecheck.h"

#include "advice.h"
#include "dfusecontainer.h"
#include "format.h"
#include "packeddata.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace FwUpd {

namespace {

constexpr uint16_t kDfuseFileVersion = 0x011A;
constexpr size_t kShownNameLength = 32;

// The signature "UFD" where a DFU suffix has it, whatever its CRC says.
bool hasSuffixSignature(const DfuFile& file)
{
    const size_t size = std::min<size_t>(file.totalSize, file.data.size());
    return size >= DfuFile::SuffixFieldsSize && std::memcmp(file.data.data() + size - 8, "UFD", 3) == 0;
}

bool startsAsDfuse(const DfuFile& file)
{
    const size_t size = std::min<size_t>(file.totalSize, file.data.size());
    return size >= 5 && std::memcmp(file.data.data(), "DfuSe", 5) == 0;
}

// The size of the DfuSe image (prefix and targets, without the suffix) that its prefix declares.
uint32_t declaredDfuseSize(const DfuFile& file)
{
    if (std::min<size_t>(file.totalSize, file.data.size()) < DfusePrefix::Size)
        return 0;
    return PackedData::Reader(file.data.data() + 6, 4).readU32();
}

// A target's name as a sentence shows it: up to its first NUL byte, every byte that is not
// printable ASCII as '?', and a long one cut short.
std::string shownTargetName(const std::string& field)
{
    std::string shown;
    for (const char c : field) {
        if (c == '\0')
            break;
        if (shown.size() == kShownNameLength)
            return shown + "\xE2\x80\xA6";
        shown += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return shown;
}

// 322176 as "322,176": the same on every system, whatever its locale.
std::string groupedThousands(uint64_t value)
{
    std::string digits = std::to_string(value);
    for (size_t i = digits.size(); i > 3; i -= 3)
        digits.insert(i - 3, 1, ',');
    return digits;
}

// A wanted pair with its "any" fields taken from the file: those match whatever the file names.
bool wants(VidPid wanted, const VidPid& fileIds)
{
    wanted.fillFrom(fileIds);
    return wanted.matches(fileIds);
}

} // namespace

std::string FirmwareSummary::text() const
{
    auto id = [](int32_t value) { return value < 0 ? std::string("any") : format("%04x", unsigned(value)); };
    std::string line = "DfuSe firmware for ";
    line += ids.vendor < 0 && ids.product < 0 ? std::string("any device") : id(ids.vendor) + ":" + id(ids.product);
    line += " \xC2\xB7 " + std::to_string(elements) + (elements == 1 ? " element" : " elements");
    line += " \xC2\xB7 " + groupedThousands(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes > 0)
        line += format(" \xC2\xB7 0x%08X\xE2\x80\x93" "0x%08X", lowest, highest);
    return line;
}

void loadFirmwareFile(DfuFile& file, const std::string& path)
{
    try {
        file.load(path);
    } catch (Error& e) {
        // The loader raises after reading the bytes only for an impossible suffix length.
        if (file.totalSize > 0 && e.advice.empty())
            e.advice.push_back(damagedFileAdvice(file.context->impl()->deviceName()));
        throw;
    }
}

void checkFileDefects(ContextImpl& context, const DfuFile& file)
{
    const std::string name = context.deviceName();
    if (file.totalSize == 0)
        context.raiseWithAdvice(ErrorCode::FileInvalid, "The file is empty", emptyFileAdvice(name));
    if (file.suffixSize == 0) {
        // The suffix is at the end: a download cut short loses it, a changed byte breaks its CRC.
        if (hasSuffixSignature(file))
            context.raiseWithAdvice(ErrorCode::FileInvalid,
                                    "The file does not match the CRC of its DFU suffix: it is damaged",
                                    damagedFileAdvice(name));
        if (startsAsDfuse(file)) {
            // Ends before its image does, or inside the suffix that follows it.
            const uint64_t imageSize = declaredDfuseSize(file);
            if (file.totalSize < imageSize ||
                (file.totalSize > imageSize && file.totalSize < imageSize + DfuFile::SuffixFieldsSize))
                context.raiseWithAdvice(
                    ErrorCode::FileInvalid,
                    format("The file ends after %u bytes, before the end of its DfuSe image and DFU suffix: it was "
                           "cut short",
                           unsigned(file.totalSize)),
                    damagedFileAdvice(name));
            context.raiseWithAdvice(ErrorCode::FileInvalid,
                                    "The file holds a DfuSe image without a valid DFU suffix after it: it is damaged",
                                    damagedFileAdvice(name));
        }
        context.raiseWithAdvice(ErrorCode::FileInvalid, "The file has no DFU suffix: it is not a DFU file",
                                notDfuFileAdvice(name));
    }
    if (file.bcdDfu != kDfuseFileVersion)
        context.raiseWithAdvice(
            ErrorCode::FileInvalid,
            format("The file is a DFU file of suffix version %x, not a DfuSe file", unsigned(file.bcdDfu)),
            notDfuseFileAdvice(name));
}

void checkIsDfuseFile(const std::shared_ptr<Context>& context, const DfuFile& file)
{
    ContextImpl& ctx = *context->impl();
    try {
        if (file.bcdDfu != kDfuseFileVersion)
            ctx.raise("Only DfuSe file version 1.1a is supported for DfuSe format files");
        DfuseContainerWalker(context, file).check();
    } catch (Error& e) {
        // A text file, a picture, an empty or a cut-off download all end here: after the Error
        // that names the defect, a word on what the user can do about it.
        e.advice.push_back(incompleteFileAdvice(ctx.deviceName()));
        ctx.logText(LogLevel::Warning, e.advice.back());
        throw;
    }
}

void checkFileIds(ContextImpl& context, const DfuFile& file, const VidPid& runtimeIdentity, const VidPid& deviceIds)
{
    const VidPid fileIds = file.fileIds();
    if (runtimeIdentity.matches(fileIds) || deviceIds.matches(fileIds))
        return;
    const unsigned fileVendor = unsigned(file.ids.vendor);
    const unsigned fileProduct = unsigned(file.ids.product);
    context.raiseWithAdvice(ErrorCode::General,
                            format("Error: File ID %04x:%04x does not match device (%04x:%04x or %04x:%04x)",
                                   fileVendor, fileProduct, unsigned(runtimeIdentity.vendor),
                                   unsigned(runtimeIdentity.product), unsigned(deviceIds.vendor),
                                   unsigned(deviceIds.product)),
                            otherDeviceFileAdvice(context.deviceName(), file.ids));
}

FirmwareSummary checkDfuseFirmware(const std::shared_ptr<Context>& context, const DfuFile& file,
                                   const VidPid& runtimeIds, const VidPid& dfuIds, int altSetting)
{
    ContextImpl& ctx = *context->impl();
    checkFileDefects(ctx, file);
    checkIsDfuseFile(context, file);
    const VidPid fileIds = file.fileIds();
    if (!wants(runtimeIds, fileIds) && !wants(dfuIds, fileIds))
        checkFileIds(ctx, file, runtimeIds, dfuIds); // raises with the update's own texts

    const std::string name = ctx.deviceName();
    struct Summariser : DfuseVisitor {
        explicit Summariser(const std::string& deviceName) : deviceName(deviceName) {}
        const std::string& deviceName;
        FirmwareSummary summary;
        bool foreign = false;      // a target for the setting is not named after the device
        bool foreignNamed = false; // ... and has a name, foreignName
        std::string foreignName;
        void onTarget(int, const DfuseTarget& target, bool matches) override
        {
            if (!matches || foreign || (target.named && std::string(target.name.c_str()) == deviceName))
                return;
            foreign = true;
            foreignNamed = target.named;
            foreignName = shownTargetName(target.name);
        }
        void onElement(const DfuseTarget&, int, const DfuseElement& element, const uint8_t*) override
        {
            ++summary.elements;
            if (element.size == 0)
                return;
            const uint32_t last = element.address + (element.size - 1); // wraps only in a file the map refuses
            summary.lowest = summary.bytes == 0 ? element.address : std::min(summary.lowest, element.address);
            summary.highest = summary.bytes == 0 ? last : std::max(summary.highest, last);
            summary.bytes += element.size;
        }
    } summariser(name);
    DfuseContainerWalker walker(context, file);
    walker.setQuiet(true);
    walker.walk(altSetting, &summariser);
    summariser.summary.ids = fileIds;

    if (summariser.summary.bytes == 0) {
        ctx.raiseWithAdvice(ErrorCode::FileInvalid,
                            format("The file holds no image for alternate setting %d", altSetting),
                            nothingToWriteAdvice(name));
    }
    // Every bootloader file of this chip family names the same update mode: only the target's name,
    // which the maker sets, says whose firmware it is. Not a refusal: the owner decides.
    if (summariser.foreign) {
        const std::string target = summariser.foreignNamed ? "its target is named \"" + summariser.foreignName + "\""
                                                           : "its target has no name";
        summariser.summary.caution = unnamedTargetCaution(name, target);
        ctx.logText(LogLevel::Warning, summariser.summary.caution);
    }
    return summariser.summary;
}

FirmwareVerdict judgeFirmwareFile(const std::string& path, const std::string& deviceName, const VidPid& ids,
                                  int altSetting)
{
    auto context = std::make_shared<Context>();
    context->setDeviceName(deviceName);
    context->setLogLevel(LogLevel::Error);
    context->setLogCallback([](const LogMsg&) {}); // the failure travels in the Error

    FirmwareVerdict verdict;
    try {
        DfuFile file(context);
        loadFirmwareFile(file, path);
        verdict.found = checkDfuseFirmware(context, file, ids, ids, altSetting);
        verdict.summary = verdict.found.text();
        verdict.good = true;
    } catch (const Error& e) {
        for (const std::string& sentence : e.advice)
            verdict.problem += (verdict.problem.empty() ? "" : " ") + sentence;
        if (verdict.problem.empty())
            verdict.problem = e.what();
    } catch (const std::exception& e) {
        verdict.problem = e.what();
    } catch (...) {
    }
    if (!verdict.good && verdict.problem.empty())
        verdict.problem = "The file could not be checked.";
    return verdict;
}

} // namespace FwUpd
