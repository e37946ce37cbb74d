#include "dfusedownload.h"

#include "format.h"
#include "packeddata.h"

namespace FwUpd {

namespace {

constexpr uint16_t kDfuseFileVersion = 0x011A;
constexpr uint16_t kCommandBlock = 0;
constexpr uint16_t kFirstDataBlock = 2;
constexpr uint32_t kCommandBufferSize = 5;
constexpr uint32_t kMassEraseRequestedPollMs = 100;
constexpr uint32_t kMassEraseTimeoutMs = 35000;
const char* const kDownloading = "Downloading";

uint32_t pageStart(uint32_t address, uint32_t pageSize) { return address & (0u - pageSize); }

} // namespace

const char* dfuseCommandName(int command)
{
    static const char* const names[] = {"SET_ADDRESS", "ERASE_PAGE", "MASS_ERASE", "READ_UNPROTECT"};
    return command >= 0 && command < 4 ? names[command] : "UNKNOWN";
}

DfuseDownload::DfuseDownload(std::shared_ptr<DfuInterface> iface, std::shared_ptr<DfuseOptions> options,
                             std::shared_ptr<DfuFile> file)
    : DfuTransfer(std::move(iface)), options(std::move(options)), file(std::move(file))
{
}

int DfuseDownload::run()
{
    setupTransferSize();
    lastErasedPage = 1;
    if (!layout.parse(*context(), iface->altName))
        context()->raise(ErrorCode::Usb, "Failed to parse memory layout");

    if (options->unprotect) {
        if (!options->force)
            context()->raise(ErrorCode::NeedsForce,
                             "The read unprotect command will erase the flash memoryand can only be used with force");
        specialCommand(0, DfuseCommand::ReadUnprotect);
        context()->logText(LogLevel::Info, "Device disconnects, erases flash and resets now");
        return 0;
    }
    if (options->massErase && !options->force)
        context()->raise(ErrorCode::NeedsForce, "The mass erase command can only be used with force");
    // A file of another version or a broken container is refused before anything is erased, the
    // mass erase included: wiping the device for a file that is then turned down spares nothing.
    if (file->bcdDfu != kDfuseFileVersion)
        context()->raise("Only DfuSe file version 1.1a is supported for DfuSe format files");
    checkContainer();
    if (options->massErase) {
        context()->reportProgress(0.1f, "Mass erase");
        context()->logText(LogLevel::Info, "Performing mass erase, this can take a moment");
        specialCommand(0, DfuseCommand::MassErase);
    }

    const int result = downloadFile();
    layout.clear();
    abortToIdle();
    if (options->leave) {
        specialCommand(startAddress, DfuseCommand::SetAddress);
        downloadChunk(nullptr, 0, kFirstDataBlock);
    }
    return result;
}

void DfuseDownload::checkContainer()
{
    // Walk the whole container once with no USB traffic: a bad header, a short element or an
    // element outside writeable memory is refused here, before the first page is erased.
    struct Checker : DfuseVisitor {
        Checker(DfuseDownload& download, uint32_t erasedPage) : download(download), erasedPage(erasedPage) {}
        void onElement(const DfuseTarget&, int, const DfuseElement& element, const uint8_t*) override
        {
            download.checkElement(element.address, int32_t(element.size), erasedPage);
        }
        DfuseDownload& download;
        uint32_t erasedPage;
    } checker(*this, lastErasedPage);

    DfuseContainerWalker walker(iface->contextHandle(), *file);
    walker.setQuiet(true);
    walker.walk(iface->altSetting, &checker);
}

void DfuseDownload::checkElement(uint32_t address, int32_t size, uint32_t& erasedPage)
{
    const uint32_t last = address + uint32_t(size) - 1;
    if (!layout.isWriteable(last))
        context()->raisef("Last page at 0x%08x is not writeable", last);
    int chunk = transferSize;
    for (int offset = 0; offset < size; offset += transferSize, chunk = transferSize) {
        const uint32_t a = address + uint32_t(offset);
        const MemorySegment* segment = layout.find(a);
        if (!segment || !(segment->flags & MemorySegment::Writeable))
            context()->raisef("Page at 0x%08x is not writeable", a);
        if (offset + chunk > size)
            chunk = size - offset;
        if ((segment->flags & MemorySegment::Erasable) && !options->massErase)
            forEachPageToErase(a, chunk, segment->pageSize, erasedPage,
                               [&](uint32_t x, bool) { erasedPage = erasablePageStart(x); });
    }
}

uint32_t DfuseDownload::erasablePageStart(uint32_t address)
{
    const MemorySegment* segment = layout.find(address);
    if (!segment || !(segment->flags & MemorySegment::Erasable))
        context()->raisef("Page at 0x%08x can not be erased", address);
    return pageStart(address, segment->pageSize);
}

template <class Erase>
void DfuseDownload::forEachPageToErase(uint32_t a, int chunk, uint32_t pageSize, const uint32_t& erasedPage,
                                       Erase erase)
{
    // Each page the chunk covers, before the first write into it, each at most once in a row.
    for (uint64_t p = a; p < uint64_t(a) + uint32_t(chunk); p += pageSize) {
        if (pageStart(uint32_t(p), pageSize) != erasedPage)
            erase(uint32_t(p), false);
        if (pageSize == 0)
            break;
    }
    const uint32_t e = a + uint32_t(chunk) - 1;
    if (pageStart(e, pageSize) != erasedPage)
        erase(e, true);
}

int DfuseDownload::downloadFile()
{
    context()->reportProgress(0.05f, kDownloading);
    DfuseContainerWalker walker(iface->contextHandle(), *file);
    walker.walk(iface->altSetting, this);
    startAddress = walker.startAddress();
    return 0;
}

void DfuseDownload::onElement(const DfuseTarget&, int, const DfuseElement& element, const uint8_t* data)
{
    downloadElement(element.address, int32_t(element.size), data);
}

int DfuseDownload::downloadElement(uint32_t address, int32_t size, const uint8_t* data)
{
    const uint32_t last = address + uint32_t(size) - 1;
    if (!layout.isWriteable(last))
        context()->raisef("Last page at 0x%08x is not writeable", last);

    int chunk = transferSize;
    for (int offset = 0; offset < size; offset += transferSize, chunk = transferSize) {
        const uint32_t a = address + uint32_t(offset);
        const MemorySegment* segment = layout.find(a);
        if (!segment || !(segment->flags & MemorySegment::Writeable))
            context()->raisef("Page at 0x%08x is not writeable", a);
        if (offset + chunk > size)
            chunk = size - offset;

        if ((segment->flags & MemorySegment::Erasable) && !options->massErase)
            forEachPageToErase(a, chunk, segment->pageSize, lastErasedPage, [this](uint32_t x, bool lastByte) {
                if (lastByte)
                    context()->logText(LogLevel::Trace, "Chunk extends into next page, erase it as well");
                specialCommand(x, DfuseCommand::ErasePage);
            });
        context()->logf(LogLevel::Verbose, " Download from image offset %08x to memory %08x-%08x, size %i\n",
                        unsigned(offset), a, a + uint32_t(chunk) - 1, chunk);
        reportPosition(data + offset);
        specialCommand(a, DfuseCommand::SetAddress);
        const int sent = downloadChunk(data + offset, chunk, kFirstDataBlock);
        if (sent != chunk)
            context()->raisef("Failed to write whole chunk: %i of %i bytes", sent, chunk);
    }
    reportPosition(data + size);
    return 0;
}

int DfuseDownload::downloadChunk(const uint8_t* data, int length, uint16_t block)
{
    const int rc = dnload(length, length ? data : nullptr, block);
    DfuStatus status;
    for (;;) {
        context()->checkUsbResult(iface->getStatus(status), "Error during download get_status");
        waitPollTimeout(status.bwPollTimeout);
        if (status.bState == DfuState::DfuDnloadIdle || status.bState == DfuState::DfuError)
            break;
        if (status.bState == DfuState::DfuManifest) {
            context()->logText(LogLevel::Info, "Transitioning to dfuMANIFEST state");
            break;
        }
    }
    if (status.bStatus == DfuStatusCode::OK)
        return rc;
    context()->logf(LogLevel::Warning, "Chunk write failed! state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                    dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
    return -1;
}

int DfuseDownload::specialCommand(uint32_t address, int command)
{
    uint8_t buffer[kCommandBufferSize] = {};
    PackedData::Writer writer(buffer, kCommandBufferSize);
    uint16_t length = 0;
    switch (command) {
    case DfuseCommand::SetAddress:
        context()->logf(LogLevel::Trace, "Setting address pointer to 0x%08x\n", address);
        writer.putU8(0x21);
        length = 5;
        break;
    case DfuseCommand::ErasePage: {
        const uint32_t page = erasablePageStart(address);
        context()->logf(LogLevel::Debug, "Erasing page size %i at address 0x%08x, page starting at 0x%08x\n",
                        int(layout.find(address)->pageSize), address, page);
        lastErasedPage = page;
        writer.putU8(0x41);
        length = 5;
        break;
    }
    case DfuseCommand::MassErase:
        writer.putU8(0x41);
        length = 1;
        break;
    case DfuseCommand::ReadUnprotect:
        writer.putU8(0x92);
        length = 1;
        break;
    default:
        context()->raisef("Non-supported special command %d", command);
    }
    writer.putU32(length == 5 ? address : 0);

    dnload(length, buffer, kCommandBlock);

    const char* name = dfuseCommandName(command);
    DfuStatus status;
    int rc = 0;
    bool first = true;
    do {
        rc = iface->getStatus(status);
        if (rc < 0)
            context()->raisef("Error during special command \"%s\" get_status", name);
        if (first) {
            if (status.bState != DfuState::DfuDnbusy) {
                context()->logf(LogLevel::Info, "state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                                dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
                context()->raisef("Wrong state after command \"%s\" download", name);
            }
            if (command == DfuseCommand::MassErase && status.bwPollTimeout == kMassEraseRequestedPollMs) {
                // The bootloader asks for 100 ms but a mass erase takes many seconds.
                status.bwPollTimeout = kMassEraseTimeoutMs;
                context()->logText(LogLevel::Info, "Setting timeout to 35 seconds\n");
            }
        }
        context()->logf(LogLevel::Verbose, "Poll timeout %i ms", int(status.bwPollTimeout));
        waitPollTimeout(status.bwPollTimeout);
        if (command == DfuseCommand::ReadUnprotect)
            return rc; // the device is gone by now
        first = false;
    } while (status.bState == DfuState::DfuDnbusy);

    if (status.bStatus != DfuStatusCode::OK)
        context()->raisef("%s not correctly executed", name);
    return rc;
}

void DfuseDownload::waitPollTimeout(unsigned milliseconds)
{
    sleepMs(milliseconds);
}

void DfuseDownload::reportPosition(const uint8_t* position)
{
    const uint8_t* containerStart = file->data.data() + file->prefixSize;
    const double containerSize = double(file->totalSize) - file->prefixSize - file->suffixSize;
    const double fraction = 0.05 + 0.9 * double(position - containerStart) / containerSize;
    context()->reportProgress(float(fraction), kDownloading);
}

int DfuseDownload::dnload(int length, const uint8_t* data, uint16_t block)
{
    const int rc = iface->download(block, data, uint16_t(length));
    if (rc < 0)
        context()->raisef(ErrorCode::Usb, "%s: libusb_control_transfer returned %d", "req_dnload", rc);
    return rc;
}

} // namespace FwUpd
