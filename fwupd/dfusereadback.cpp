#include "dfusereadback.h"

#include "dfusedownload.h"
#include "format.h"

#include <libusb.h>

#include <algorithm>

namespace FwUpd {

namespace {

const char* const kVerifying = "Verifying";
// A read changes nothing on the device: a run whose UPLOAD stalled, timed out or came back short
// is read again from its SET_ADDRESS this many times before the update fails.
constexpr unsigned kReadRetries = 3;

} // namespace

void DfuseReadBack::reset(std::vector<Element> image)
{
    m_image = std::move(image);
    m_written.clear();
    m_kept.clear();
    m_totalBytes = 0;
    for (const Element& element : m_image)
        m_totalBytes += element.size;
    m_unverifiedBytes = m_totalBytes;
    m_pending = false;
    m_anyRead = false;
}

void DfuseReadBack::warnNotVerified()
{
    ContextImpl& context = *m_download.context();
    context.logf(LogLevel::Warning, "The %s cannot be read back; the firmware was written but not verified",
                 context.deviceName().c_str());
}

void DfuseReadBack::checkStillThere(int result)
{
    if (m_pending && result == LIBUSB_ERROR_NO_DEVICE)
        raiseLeftBeforeReadBack();
}

void DfuseReadBack::raiseLeftBeforeReadBack()
{
    ContextImpl& context = *m_download.context();
    const std::string& name = context.deviceName();
    context.raisef(ErrorCode::Usb,
                   "The %s left the USB bus before its firmware could be read back: put it back into firmware "
                   "update mode and start the update again.",
                   name.c_str());
}

template <class OnRun>
void DfuseReadBack::forEachReadRun(uint32_t address, uint32_t size, OnRun onRun) const
{
    const MemoryLayout& layout = m_download.layout;
    const uint64_t end = uint64_t(address) + size;
    uint64_t runStart = address;
    bool runReadable = false;
    for (uint64_t a = address; a < end;) {
        const MemorySegment* segment = layout.find(uint32_t(a));
        const bool readable = segment && (segment->flags & MemorySegment::Readable);
        uint64_t next = end;
        if (segment) {
            next = std::min<uint64_t>(end, uint64_t(segment->end) + 1);
        } else {
            for (const MemorySegment& s : layout.segments())
                if (s.start > a && s.start < next)
                    next = s.start;
        }
        if (a != runStart && readable != runReadable) {
            onRun(uint32_t(runStart), uint32_t(a - runStart), runReadable);
            runStart = a;
        }
        runReadable = readable;
        a = next;
    }
    if (end > runStart)
        onRun(uint32_t(runStart), uint32_t(end - runStart), runReadable);
}

void DfuseReadBack::verifyWritten()
{
    ContextImpl& context = *m_download.context();
    const bool canRead = m_download.iface->functional.canUpload();
    uint64_t unreadableBytes = 0;
    uint32_t firstUnreadable = 0;
    std::vector<ReadRun> plan;
    Progress progress;
    for (const Element& element : m_written)
        forEachReadRun(element.address, element.size, [&](uint32_t address, uint32_t size, bool readable) {
            if (!readable || !canRead) {
                if (unreadableBytes == 0 || address < firstUnreadable)
                    firstUnreadable = address;
                unreadableBytes += size;
                return;
            }
            // What the comparison proved before the erases is not read again.
            forEachUnkept(address, size, [&](uint32_t from, uint32_t length) {
                const std::vector<ReadRun> runs = planReadRuns(element, from, length);
                plan.insert(plan.end(), runs.begin(), runs.end());
                progress.total += length;
            });
        });
    if (!canRead) {
        warnNotVerified();
        return;
    }
    context.reportProgress(float(kProgressStart), kVerifying);

    for (size_t i = 0; i < plan.size(); ++i) {
        if (i > 0)
            endReadRun();
        if (readRun(plan[i], &progress) == ReadResult::Refused) {
            // Read protection, or no upload at all: nothing of the file was read back.
            warnNotVerified();
            m_pending = false;
            return;
        }
    }
    context.logf(LogLevel::Info, "Read back and compared %llu bytes", static_cast<unsigned long long>(progress.done));
    if (unreadableBytes > 0)
        context.logf(LogLevel::Warning,
                     "%llu bytes in memory that the %s cannot read back were written but not verified (from 0x%08x).",
                     static_cast<unsigned long long>(unreadableBytes), context.deviceName().c_str(), firstUnreadable);
    // After a full match the device holds the file: bringing it back to dfuIDLE belongs to the end
    // of the update, where a failure no longer fails it.
    if (!verified() && !plan.empty())
        endReadRun();
    m_pending = false;
}

std::vector<DfuseReadBack::ReadRun> DfuseReadBack::planReadRuns(const Element& element, uint32_t start,
                                                                uint32_t size) const
{
    // The device places block n at pointer + (n - 2) * the block size it really uses. One that
    // declares a size other than the one it places by misplaces every block past the first of a
    // write run; a read through the same SET_ADDRESS and block number would misplace it the same
    // way and find the data "right". Hence the invariant of this plan:
    //
    //   no byte is read back through the same SET_ADDRESS and block number that wrote it, unless
    //   its block is read alone from its own address.
    //
    // A block read alone from its own address (block 2) is placed right by any device. So: a block
    // where a write run started is read alone; from the first block boundary of the element where
    // no write run started, one read run goes on as far as the block numbers reach. Each byte in
    // it is read with a block number other than the one that wrote it (their runs started at
    // different block boundaries), so a misplaced block reads back shifted. That costs one
    // SET_ADDRESS more per stretch than blocks read alone at its start (usually two in all),
    // however many write runs the erases split the element into.
    const uint64_t blockSize = uint32_t(m_download.transferSize);
    const uint64_t blocksPerRun = m_download.runLastBlock() - DfuseDownload::kFirstDataBlock + 1;
    const uint64_t end = uint64_t(start) + size;
    std::vector<ReadRun> runs;
    for (uint64_t address = start; address < end;) {
        const uint64_t offset = address - element.address;
        const bool atBoundary = offset % blockSize == 0;
        const bool writeRunStart =
            std::binary_search(element.runStarts.begin(), element.runStarts.end(), uint32_t(address));
        uint64_t length = blocksPerRun * blockSize;
        if (!atBoundary || writeRunStart || blocksPerRun == 1)
            length = blockSize - offset % blockSize; // alone, up to the block's end
        length = std::min(length, end - address);
        runs.push_back({uint32_t(address), uint32_t(length), element.data + offset});
        address += length;
    }
    return runs;
}

template <class OnPart>
void DfuseReadBack::forEachImagePart(uint64_t start, uint64_t end, OnPart onPart) const
{
    for (const Element& element : m_image) {
        const uint64_t from = std::max<uint64_t>(start, element.address);
        const uint64_t to = std::min<uint64_t>(end, uint64_t(element.address) + element.size);
        if (from < to)
            onPart(element, from, to);
    }
}

bool DfuseReadBack::keepIfHolding(uint32_t start, uint32_t size)
{
    const MemoryLayout& layout = m_download.layout;
    const MemorySegment* segment = layout.find(start);
    const uint64_t end = uint64_t(start) + size;
    // With blocks of one byte every address of an element is on the writes' grid: no run could
    // start off it.
    if (!m_download.iface->functional.canUpload() || m_download.transferSize < 2 || !segment ||
        !(segment->flags & MemorySegment::Readable) || size == 0 || end - 1 > segment->end)
        return false;
    // A page that another segment of the map reaches into is not one segment's page.
    for (const MemorySegment& other : layout.segments())
        if (&other != segment && other.start < end && uint64_t(other.end) >= start)
            return false;
    // What erasing the page and writing the image would leave in it.
    std::vector<uint8_t> expected(size, 0xFF);
    forEachImagePart(start, end, [&](const Element& element, uint64_t from, uint64_t to) {
        std::copy(element.data + (from - element.address), element.data + (to - element.address),
                  expected.begin() + std::ptrdiff_t(from - start));
    });
    // A read changes nothing: whatever goes wrong while comparing (its reason goes to the log at
    // Info) only means that the page is erased and written as usual.
    const std::vector<ReadRun> runs = planCompareRuns(start, size, expected.data());
    size_t matched = 0;
    uint64_t comparedEnd = start; // the page's bytes read and matched so far end here
    try {
        ContextImpl::FailuresAsInfo failuresAsInfo(*m_download.context());
        for (; matched < runs.size(); ++matched) {
            if (matched > 0 && !m_download.abortToIdle(true))
                break;
            uint32_t runMatched = 0;
            const ReadResult result = readRun(runs[matched], nullptr, &runMatched);
            comparedEnd = uint64_t(runs[matched].address) + runMatched;
            if (result != ReadResult::Matched)
                break;
        }
    } catch (const Error&) {
    }
    if (matched < runs.size()) {
        // Every byte of the file was read and matched, only the rest of the page was not (it differs
        // from what an erase leaves, or could not be read): the device holds the file. Should it
        // then leave the bus or fail to get ready for the erase, it is left as it is.
        if (m_unverifiedBytes == 0 || imageBytesIn(start, comparedEnd) != m_unverifiedBytes) {
            readyForErase();
            return false;
        }
        bool ready = false;
        try {
            ContextImpl::FailuresAsInfo failuresAsInfo(*m_download.context());
            ready = readyForErase();
        } catch (const Error&) {
        }
        if (ready)
            return false;
        ContextImpl& context = *m_download.context();
        context.logf(LogLevel::Info,
                     "%s could not be made ready to erase the page at 0x%08x, but holds every byte of the file",
                     context.deviceName().c_str(), start);
        m_kept[start] = end;
        m_unverifiedBytes = 0;
        return true;
    }
    m_kept[start] = end;
    m_unverifiedBytes -= imageBytesIn(start, end);
    // With every byte of the file in place nothing is erased or written: bringing the device back to
    // dfuIDLE belongs to the end of the update, where a failure no longer fails it.
    if (!verified())
        m_download.abortToIdle(true);
    return true;
}

uint64_t DfuseReadBack::imageBytesIn(uint64_t start, uint64_t end) const
{
    uint64_t bytes = 0;
    forEachImagePart(start, end, [&](const Element&, uint64_t from, uint64_t to) { bytes += to - from; });
    return bytes;
}

bool DfuseReadBack::readyForErase()
{
    // A command the device refused (a protected part refuses even SET_ADDRESS) left it in dfuERROR,
    // which only CLRSTATUS ends. A device that has gone fails at the erase.
    DfuStatus status;
    const int polled = m_download.iface->getStatus(status);
    if (polled >= 0 && status.bState == DfuState::DfuError)
        m_download.iface->clearStatus();
    return m_download.abortToIdle(true);
}

bool DfuseReadBack::mayStartWriteRun(uint32_t address, uint32_t pageStart) const
{
    if (address == pageStart)
        return true;
    const uint32_t blockSize = uint32_t(m_download.transferSize);
    for (const Element& element : m_image)
        if (address >= element.address && uint64_t(address) < uint64_t(element.address) + element.size &&
            (address - element.address) % blockSize == 0)
            return true;
    return false;
}

std::vector<DfuseReadBack::ReadRun> DfuseReadBack::planCompareRuns(uint32_t start, uint32_t size,
                                                                   const uint8_t* expected) const
{
    // An earlier update of the same file placed its blocks by the same plan as this one's writes:
    // a device that misplaces blocks would show its misplaced image through those SET_ADDRESS and
    // block numbers as identical. Hence the invariant of the comparison, beside the read-back's:
    //
    //   the comparison's runs never start where a run of this file's writes may start (a block
    //   boundary of an element, or a page start), so no run shares a SET_ADDRESS and block number
    //   with them; where the page itself starts at one, its first bytes are read alone (block 2),
    //   which every device places at its pointer.
    //
    // A run is then one SET_ADDRESS half a block into the page and as many blocks as the block
    // numbers reach: a page costs one request more than a run of its own blocks.
    const uint64_t blockSize = uint32_t(m_download.transferSize);
    const uint64_t blocksPerRun = m_download.runLastBlock() - DfuseDownload::kFirstDataBlock + 1;
    const uint64_t end = uint64_t(start) + size;
    std::vector<ReadRun> runs;
    for (uint64_t address = start; address < end;) {
        uint64_t length = blocksPerRun * blockSize;
        if (blocksPerRun == 1) {
            length = blockSize; // every block alone
        } else if (mayStartWriteRun(uint32_t(address), start)) {
            // Alone, up to an address where no write run starts.
            length = std::max<uint64_t>(1, blockSize / 2);
            while (length > 1 && address + length < end && mayStartWriteRun(uint32_t(address + length), start))
                --length;
        }
        length = std::min(length, end - address);
        runs.push_back({uint32_t(address), uint32_t(length), expected + (address - start)});
        address += length;
    }
    return runs;
}

DfuseReadBack::ReadResult DfuseReadBack::readRun(const ReadRun& run, Progress* progress, uint32_t* matchedBytes)
{
    ContextImpl& context = *m_download.context();
    const bool comparing = progress == nullptr;
    const uint32_t blockSize = uint32_t(m_download.transferSize);
    std::vector<uint8_t> buffer(blockSize);
    const uint64_t doneBefore = comparing ? 0 : progress->done;
    for (unsigned retry = 0;; ++retry) {
        m_download.specialCommand(run.address, DfuseCommand::SetAddress);
        if (!m_download.abortToIdle(true)) {
            if (comparing)
                return ReadResult::Refused;
            raiseLeftBeforeReadBack();
        }
        std::string failure;
        uint32_t offset = 0;
        for (uint32_t block = DfuseDownload::kFirstDataBlock; offset < run.size; ++block) {
            const uint32_t address = run.address + offset;
            const int length = int(std::min<uint32_t>(blockSize, run.size - offset));
            const int rc = m_download.iface->upload(uint16_t(block), buffer.data(), uint16_t(length));
            checkStillThere(rc);
            if (comparing && DfuTransfer::deviceLeft(rc))
                return ReadResult::Refused; // never asked again: the erase that follows fails
            if (rc < 0)
                failure = format("Verification failed at 0x%08x: DFU_UPLOAD returned %d", address, rc);
            else if (rc != length)
                failure = format("Verification failed at 0x%08x: read %d of %d bytes", address, rc, length);
            if (!failure.empty()) {
                if (retry < kReadRetries)
                    break;
                // A read-protected part refuses every UPLOAD: nothing of the file can be read back.
                if (comparing || (rc == LIBUSB_ERROR_PIPE && !m_anyRead)) {
                    recoverFromFailedRead();
                    return ReadResult::Refused;
                }
                context.raise(ErrorCode::Usb, failure);
            }
            m_anyRead = true;
            const uint8_t* expected = run.expected + offset;
            const auto difference = std::mismatch(buffer.begin(), buffer.begin() + length, expected);
            const uint32_t equal = uint32_t(difference.first - buffer.begin());
            if (matchedBytes)
                *matchedBytes = std::max(*matchedBytes, offset + equal);
            if (equal != uint32_t(length)) {
                if (comparing)
                    return ReadResult::Differs;
                context.raisef(ErrorCode::Usb, "Verification failed at 0x%08x: wrote 0x%02x, read 0x%02x",
                               address + equal, unsigned(*difference.second), unsigned(*difference.first));
            }
            offset += uint32_t(length);
            if (!comparing && doneBefore + offset > progress->done) { // a run read again does not move the bar back
                m_unverifiedBytes -= doneBefore + offset - progress->done;
                progress->done = doneBefore + offset;
                context.reportProgress(
                    float(kProgressStart + kProgressShare * double(progress->done) / double(progress->total)),
                    kVerifying);
            }
        }
        if (failure.empty())
            return ReadResult::Matched;
        context.logf(LogLevel::Info, "%s; reading from 0x%08x again", failure.c_str(), run.address);
        recoverFromFailedRead();
    }
}

void DfuseReadBack::recoverFromFailedRead()
{
    ContextImpl& context = *m_download.context();
    DfuStatus status;
    const int polled = m_download.iface->getStatus(status);
    checkStillThere(polled);
    context.checkUsbResult(polled, "Error during read-back get_status");
    PollBudget budget(context, m_download.pollLimits, *m_download.updateWaits, "the read-back");
    m_download.waitPollTimeout(budget.pollTimeout(status));
    if (status.bState == DfuState::DfuError) {
        const int cleared = m_download.iface->clearStatus();
        checkStillThere(cleared);
        context.checkUsbResult(cleared, "error clear_status");
    }
    endReadRun();
}

void DfuseReadBack::endReadRun()
{
    if (!m_download.abortToIdle(true))
        raiseLeftBeforeReadBack();
}

} // namespace FwUpd
