#include "firmwarecheck.h"

#include "dfusecontainer.h"
#include "format.h"

#include <algorithm>
#include <exception>

namespace FwUpd {

namespace {

constexpr uint16_t kDfuseFileVersion = 0x011A;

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
        const std::string name = ctx.deviceName();
        e.advice.push_back(format("This is not a complete %s firmware file: choose the .dfu file made for the %s, "
                                  "or download it again.",
                                  name.c_str(), name.c_str()));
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
                            format("This firmware file is for another device (%04x:%04x), not for the %s.",
                                   fileVendor, fileProduct, context.deviceName().c_str()));
}

FirmwareSummary checkDfuseFirmware(const std::shared_ptr<Context>& context, const DfuFile& file,
                                   const VidPid& runtimeIds, const VidPid& dfuIds, int altSetting)
{
    ContextImpl& ctx = *context->impl();
    checkIsDfuseFile(context, file);
    const VidPid fileIds = file.fileIds();
    if (!wants(runtimeIds, fileIds) && !wants(dfuIds, fileIds))
        checkFileIds(ctx, file, runtimeIds, dfuIds); // raises with the update's own texts

    struct Summariser : DfuseVisitor {
        FirmwareSummary summary;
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
    } summariser;
    DfuseContainerWalker walker(context, file);
    walker.setQuiet(true);
    walker.walk(altSetting, &summariser);
    summariser.summary.ids = fileIds;

    if (summariser.summary.bytes == 0) {
        const std::string name = ctx.deviceName();
        ctx.raiseWithAdvice(ErrorCode::FileInvalid,
                            format("The file holds no image for alternate setting %d", altSetting),
                            format("This file holds nothing to write into the %s: choose the .dfu file made for the "
                                   "%s.",
                                   name.c_str(), name.c_str()));
    }
    return summariser.summary;
}

FirmwareVerdict judgeFirmwareFile(const std::string& path, const std::string& deviceName, const VidPid& ids,
                                  int altSetting)
{
    auto context = std::make_shared<Context>();
    context->setDeviceName(deviceName);
    context->setLogLevel(LogLevel::Warning);
    // The plain sentence is the first Warning after the Error that names the defect.
    std::string error;
    std::string advice;
    context->setLogCallback([&](const LogMsg& msg) {
        if (msg.level >= LogLevel::Error && error.empty())
            error = msg.text;
        else if (msg.level == LogLevel::Warning && !error.empty() && advice.empty())
            advice = msg.text;
    });

    FirmwareVerdict verdict;
    try {
        DfuFile file(context);
        file.load(path);
        verdict.found = checkDfuseFirmware(context, file, ids, ids, altSetting);
        verdict.summary = verdict.found.text();
        verdict.good = true;
    } catch (const std::exception& e) {
        verdict.problem = !advice.empty() ? advice : !error.empty() ? error : std::string(e.what());
    } catch (...) {
        verdict.problem = !advice.empty() ? advice : error;
    }
    if (!verdict.good && verdict.problem.empty())
        verdict.problem = "The file could not be checked.";
    return verdict;
}

} // namespace FwUpd
