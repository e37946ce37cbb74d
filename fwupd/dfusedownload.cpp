#include "dfusedownload.h"

#include "advice.h"
#include "firmwarecheck.h"
#include "format.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace FwUpd {

namespace {

// Sizes go through signed 32-bit counts and file offsets elsewhere: nothing larger is taken.
constexpr uint32_t kMaxElementSize = uint32_t(std::numeric_limits<int32_t>::max());
const char* const kDownloading = "Downloading";
// Where the progress of a download stands: the writes from kDownloadStart, then with a read-back
// the read-back up to kDownloadEnd, so that the bar never moves back.
constexpr double kDownloadStart = 0.05;
constexpr double kDownloadEnd = DfuseReadBack::kProgressEnd;
// How long a device whose leave request ended in a stall or an error gets to leave the host's list.
constexpr unsigned kRestartSettleMs = 1000;

// The memory's name for messages: the map's name without the blanks that pad it.
std::string memoryName(const MemoryLayout& layout)
{
    const std::string& name = layout.name();
    return name.substr(0, name.find_last_not_of(' ') + 1);
}

} // namespace

DfuseDownload::DfuseDownload(std::shared_ptr<DfuInterface> iface, std::shared_ptr<DfuseOptions> options,
                             std::shared_ptr<DfuFile> file)
    : DfuTransfer(std::move(iface)), options(std::move(options)), file(std::move(file))
{
}

int DfuseDownload::run()
{
    setupTransferSize();
    readBack.reset({});
    leftAsAsked = false;
    erasedPages.clear();
    requests.reset();
    runNextBlock = 0;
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
    checkIsDfuseFile();
    checkContainer();
    if (options->massErase) {
        context()->reportProgress(0.1f, "Mass erase");
        context()->logText(LogLevel::Info, "Performing mass erase, this can take a moment");
        specialCommand(0, DfuseCommand::MassErase);
    }

    const int result = downloadFile();
    if (options->skipUnchanged && options->verify && !options->massErase)
        context()->logf(LogLevel::Info, "%u of %u pages already held the file and were left as they were",
                        unsigned(readBack.keptPages()), unsigned(readBack.keptPages() + erasedPages.size()));
    if (verified()) {
        // Every byte of the file was found in place and nothing was written.
        layout.clear();
        finishWritten(true);
        return result;
    }
    // Every block has been confirmed by now: a device that drops off the bus here has the file,
    // unless it was to be read back and never was.
    readBack.setPending(options->verify);
    if (!abortToIdle(true)) {
        if (options->verify && iface->functional.canUpload())
            readBack.raiseLeftBeforeReadBack();
        readBack.setPending(false);
        context()->logText(LogLevel::Info, context()->deviceName() + " left the bus after the last block");
        leftAsAsked = options->leave; // it has left DFU mode, as the leave request would have had it
        if (options->verify)
            readBack.verifyWritten(); // a device that cannot upload: the Warning, and no request
        layout.clear();
        return result;
    }
    if (options->verify)
        readBack.verifyWritten();
    readBack.setPending(false);
    layout.clear();
    // The read-back leaves the device in dfuIDLE unless every byte matched; so did the abort above.
    finishWritten(verified());
    return result;
}

void DfuseDownload::finishWritten(bool abortFirst)
{
    // The invariant of the update's end: the leave request never turns a written update into a
    // failure. Whatever its requests answer (a stall, a time-out, a device gone, a bus error), the
    // result is what the read-back decided: Success when it matched every byte, Success with the
    // not-verified Warning when the device could not be read back. The Warning that the restart was
    // not confirmed is given only for a device still there that answers a state other than the
    // restart's (dfuERROR, or still dfuDNLOAD-IDLE, say).
    const std::string name = context()->deviceName();
    RequestResult result;
    if (abortFirst) {
        result = tryAbortToIdle();
        if (result.outcome == UsbOutcome::Gone) {
            context()->logText(LogLevel::Info, name + " left the bus after the read-back");
            leftAsAsked = options->leave; // it has left DFU mode, as the leave request would have had it
            return;
        }
    }
    if (!options->leave)
        return;
    if (result.ok())
        result = leave();
    if (!result.ok()) {
        context()->logf(LogLevel::Info, "The leave stage stopped: %s", result.failure.c_str());
        judgeRestart();
    }
}

void DfuseDownload::judgeRestart()
{
    DfuStatus status;
    iface->getStatus(status);
    const UsbOutcome outcome = iface->lastOutcome();
    // Manifesting is the restart under way; any other state it answers (dfuERROR, dfuDNLOAD-IDLE,
    // dfuIDLE, ...) says that it has not restarted.
    const bool manifesting = status.bState == DfuState::DfuManifest || status.bState == DfuState::DfuManifestSync ||
                             status.bState == DfuState::DfuManifestWaitReset;
    if (outcome == UsbOutcome::Done && !manifesting) {
        context()->logText(LogLevel::Warning, restartNotConfirmedAdvice(context()->deviceName()));
        return;
    }
    // A bootloader that restarts before it answers may end the last request with a stall; the host
    // may list it for a moment after that.
    if (outcome == UsbOutcome::Done || outcome == UsbOutcome::Gone || iface->confirmLeftBus(kRestartSettleMs)) {
        context()->logText(LogLevel::Info, context()->deviceName() + " has left DFU mode");
        leftAsAsked = true;
    }
}

void DfuseDownload::checkIsDfuseFile() { FwUpd::checkIsDfuseFile(iface->contextHandle(), *file); }

void DfuseDownload::checkContainer()
{
    // Walk the whole container once with no USB traffic: a bad header, a short element or an
    // element outside writeable memory is refused here, before the first page is erased.
    struct Checker : DfuseVisitor {
        explicit Checker(DfuseDownload& download) : download(download) {}
        void onElement(const DfuseTarget&, int, const DfuseElement& element, const uint8_t* data) override
        {
            try {
                download.checkElement(element.address, element.size, erased);
            } catch (Error& e) {
                // Every STM32 bootloader file names the same USB ids: the map is what tells them apart.
                const std::string name = download.context()->deviceName();
                e.advice.push_back(format("This file writes outside the memory of the %s: it is not a firmware "
                                          "file for the %s. Choose the .dfu file made for the %s.",
                                          name.c_str(), name.c_str(), name.c_str()));
                download.context()->logText(LogLevel::Warning, e.advice.back());
                throw;
            }
            if (element.size > 0)
                ranges.emplace_back(element.address, uint64_t(element.address) + element.size);
            image.push_back({element.address, element.size, data});
            blocks += (uint64_t(element.size) + uint32_t(download.transferSize) - 1) / uint32_t(download.transferSize);
        }
        DfuseDownload& download;
        std::set<uint32_t> erased;
        uint64_t blocks = 0;
        std::vector<DfuseReadBack::Element> image;
        std::vector<std::pair<uint32_t, uint64_t>> ranges; // [start, end) of every element with data
    } checker(*this);

    DfuseContainerWalker walker(iface->contextHandle(), *file);
    walker.setQuiet(true);
    walker.walk(iface->altSetting, &checker);

    if (checker.ranges.empty())
        context()->raisef(ErrorCode::FileInvalid, "The file holds no image for alternate setting %d (\"%s\")",
                          int(iface->altSetting), memoryName(layout).c_str());
    // A later element over an earlier one would be written into flash that is not erased again.
    std::sort(checker.ranges.begin(), checker.ranges.end());
    for (size_t i = 1; i < checker.ranges.size(); ++i)
        if (checker.ranges[i].first < checker.ranges[i - 1].second)
            context()->raisef(ErrorCode::FileInvalid, "DfuSe elements at 0x%08x and 0x%08x overlap",
                              checker.ranges[i - 1].first, checker.ranges[i].first);

    readBack.reset(std::move(checker.image));
    // What the device may make this update wait grows with the work it is given.
    updateWaits->allowWork(checker.erased.size(), checker.blocks);
    if (options->massErase)
        updateWaits->allow(WaitAllowance::kMassEraseMs);
}

void DfuseDownload::checkElement(uint32_t address, uint32_t size, std::set<uint32_t>& erased)
{
    forEachChunk(address, size, [&](uint32_t a, uint32_t, uint32_t chunk, const MemorySegment& segment) {
        if ((segment.flags & MemorySegment::Erasable) && !options->massErase)
            forEachPageToErase(a, chunk, erased, [&](uint32_t x, bool) { erased.insert(erasablePage(x).start); });
    });
}

DfuseDownload::Page DfuseDownload::erasablePage(uint32_t address)
{
    const MemorySegment* segment = layout.find(address);
    if (!segment || !(segment->flags & MemorySegment::Erasable) || segment->pageSize == 0)
        context()->raisef("Page at 0x%08x can not be erased", address);
    // From the segment's start, so that any page size and any segment alignment works.
    const uint32_t start = segment->start + (address - segment->start) / segment->pageSize * segment->pageSize;
    return Page{start, segment->pageSize};
}

template <class OnChunk>
void DfuseDownload::forEachChunk(uint32_t address, uint32_t size, OnChunk onChunk)
{
    if (size > kMaxElementSize)
        context()->raise(ErrorCode::FileRead, "File size is too big");
    const uint32_t last = address + size - 1;
    if (!layout.isWriteable(last))
        context()->raisef("Last page at 0x%08x is not writeable", last);

    const uint32_t blockSize = uint32_t(transferSize);
    for (uint32_t offset = 0; offset < size; offset += blockSize) {
        const uint32_t a = address + offset;
        const MemorySegment* segment = layout.find(a);
        if (!segment || !(segment->flags & MemorySegment::Writeable))
            context()->raisef("Page at 0x%08x is not writeable", a);
        onChunk(a, offset, std::min(blockSize, size - offset), *segment);
    }
}

template <class Erase>
void DfuseDownload::forEachPageToErase(uint32_t a, uint32_t chunk, const std::set<uint32_t>& erased, Erase erase)
{
    const uint64_t end = uint64_t(a) + chunk;
    const uint32_t lastByte = uint32_t(end - 1);
    Page page = erasablePage(a);
    const uint64_t step = page.size; // the chunk's own steps: a, a + P, a + 2P, ...
    uint32_t x = a;
    bool atLastByte = false;
    for (;;) {
        if (!erased.count(page.start))
            erase(x, atLastByte);
        const uint64_t next = uint64_t(page.start) + page.size;
        if (next >= end)
            return;
        // The next page is reached by the chunk's next step, or else by its last byte; a page
        // that neither falls in (a smaller page of a further segment) by its own start.
        uint64_t candidate = a + (next - a + step - 1) / step * step;
        atLastByte = candidate >= end;
        if (atLastByte)
            candidate = lastByte;
        const Page candidatePage = erasablePage(uint32_t(candidate));
        if (candidatePage.start == next) {
            x = uint32_t(candidate);
            page = candidatePage;
        } else {
            x = uint32_t(next);
            page = erasablePage(x);
            atLastByte = false;
        }
    }
}

int DfuseDownload::downloadFile()
{
    context()->reportProgress(float(kDownloadStart), kDownloading);
    DfuseContainerWalker walker(iface->contextHandle(), *file);
    walker.walk(iface->altSetting, this);
    startAddress = walker.startAddress();
    return 0;
}

void DfuseDownload::onElement(const DfuseTarget&, int, const DfuseElement& element, const uint8_t* data)
{
    downloadElement(element.address, element.size, data);
    readBack.noteWritten({element.address, element.size, data, std::move(m_runStarts)});
}

int DfuseDownload::downloadElement(uint32_t address, uint32_t size, const uint8_t* data)
{
    runNextBlock = 0; // a new element starts a new run
    m_runStarts.clear();
    forEachChunk(address, size, [&](uint32_t a, uint32_t offset, uint32_t chunk, const MemorySegment& segment) {
        bool runBroken = false; // an erase or a comparison moves the device's address pointer
        if ((segment.flags & MemorySegment::Erasable) && !options->massErase)
            forEachPageToErase(a, chunk, erasedPages, [&](uint32_t x, bool lastByte) {
                const Page page = erasablePage(x);
                if (readBack.isKept(page.start))
                    return;
                runBroken = true;
                if (options->skipUnchanged && options->verify && readBack.keepIfHolding(page.start, page.size))
                    return;
                if (lastByte)
                    context()->logText(LogLevel::Trace, "Chunk extends into next page, erase it as well");
                // A page that holds every byte of the file is erased too (the rest of it differs
                // from what an erase leaves); should the device refuse that erase, it still holds
                // the file, and the refusal is no failure.
                const RequestResult erased = trySpecialCommand(x, DfuseCommand::ErasePage);
                if (erased.ok() || readBack.keepAfterRefusedErase(page.start))
                    return;
                if (erased.refused)
                    requests.raiseRefused(erased.failure);
                raise(erased);
            });
        context()->logf(LogLevel::Verbose, " Download from image offset %08x to memory %08x-%08x, size %u\n",
                        unsigned(offset), a, a + chunk - 1, unsigned(chunk));
        reportPosition(data + offset);
        // A page kept as it was is never written: only what lies outside the kept pages.
        readBack.forEachUnkept(a, chunk, [&](uint32_t from, uint32_t length) {
            const uint16_t block = blockFor(from, runBroken);
            if (block == kFirstDataBlock) {
                specialCommand(from, DfuseCommand::SetAddress);
                m_runStarts.push_back(from);
            }
            runNextAddress = from + length;
            // A block that does not start its chunk lies off the run's grid: the run ends with it.
            runNextBlock = from == a ? uint32_t(block) + 1 : 0;
            const int sent = downloadChunk(data + offset + (from - a), int(length), block);
            if (sent < 0)
                requests.raiseRefused(format("Failed to write whole chunk: %i of %u bytes", sent, unsigned(length)));
            if (sent != int(length))
                context()->raisef("Failed to write whole chunk: %i of %u bytes", sent, unsigned(length));
        });
    });
    reportPosition(data + size);
    return 0;
}

uint32_t DfuseDownload::runLastBlock() const { return requests.runLastBlock(lastBlockNumber); }

uint16_t DfuseDownload::blockFor(uint32_t a, bool runBroken)
{
    // The bootloader's pointer after an erase is nothing to rely on, and block numbers stop at 65535.
    const bool continues = options->sequentialBlocks && !runBroken && runNextBlock != 0 &&
                           runNextBlock <= runLastBlock() && a == runNextAddress;
    return continues ? uint16_t(runNextBlock) : kFirstDataBlock;
}

int DfuseDownload::downloadChunk(const uint8_t* data, int length, uint16_t block)
{
    return requests.dataBlock(data, length, block);
}

RequestResult DfuseDownload::leave()
{
    RequestResult result = requests.trySetAddress(startAddress);
    if (!result.ok())
        return result;
    result = requests.tryDnload(0, nullptr, kFirstDataBlock);
    DfuStatus status;
    if (result.ok())
        result = requests.tryWaitForBlock(status);
    if (result.outcome == UsbOutcome::Gone) {
        context()->logText(LogLevel::Info, context()->deviceName() + " has left DFU mode");
        leftAsAsked = true;
        return {};
    }
    if (!result.ok())
        return result;
    context()->logf(LogLevel::Info, "After the leave request: state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                    dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
    if (status.bState == DfuState::DfuError || status.bState == DfuState::DfuDnloadIdle) {
        context()->logText(LogLevel::Warning, restartNotConfirmedAdvice(context()->deviceName()));
        return {};
    }
    leftAsAsked = true;
    return {};
}

int DfuseDownload::specialCommand(uint32_t address, int command)
{
    notePageErase(address, command);
    return requests.command(address, command);
}

RequestResult DfuseDownload::trySpecialCommand(uint32_t address, int command)
{
    notePageErase(address, command);
    return requests.tryCommand(address, command);
}

void DfuseDownload::notePageErase(uint32_t address, int command)
{
    if (command != DfuseCommand::ErasePage)
        return;
    const Page page = erasablePage(address);
    context()->logf(LogLevel::Debug, "Erasing page size %u at address 0x%08x, page starting at 0x%08x\n",
                    unsigned(page.size), address, page.start);
    erasedPages.insert(page.start);
}

void DfuseDownload::reportPosition(const uint8_t* position)
{
    const uint8_t* containerStart = file->data.data() + file->prefixSize;
    const double containerSize = double(file->totalSize) - file->prefixSize - file->suffixSize;
    const double writesEnd = options->verify ? DfuseReadBack::kProgressStart : kDownloadEnd;
    const double fraction =
        kDownloadStart + (writesEnd - kDownloadStart) * double(position - containerStart) / containerSize;
    context()->reportProgress(float(fraction), kDownloading);
}

int DfuseDownload::dnload(int length, const uint8_t* data, uint16_t block)
{
    return requests.dnload(length, data, block);
}

} // namespace FwUpd
