#include "dfusereadback.h"

#include "format.h"

#include <algorithm>
#include <utility>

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
    setPending(false);
    m_anyRead = false;
    m_placement = Placement::Unknown;
    m_holdingFile.reset();
}

void DfuseReadBack::warnNotVerified()
{
    ContextImpl& context = *m_requests.context();
    context.logf(LogLevel::Warning, "The %s cannot be read back; the firmware was written but not verified",
                 context.deviceName().c_str());
}

void DfuseReadBack::setPending(bool pending)
{
    m_requests.afterRequest = nullptr;
    if (pending)
        m_requests.afterRequest = [this] {
            if (m_requests.iface().lastOutcome() == UsbOutcome::Gone)
                raiseLeftBeforeReadBack();
        };
}

void DfuseReadBack::raiseLeftBeforeReadBack()
{
    ContextImpl& context = *m_requests.context();
    const std::string& name = context.deviceName();
    context.raisef(ErrorCode::Usb,
                   "The %s left the USB bus before its firmware could be read back: put it back into firmware "
                   "update mode and start the update again.",
                   name.c_str());
}

template <class OnRun>
void DfuseReadBack::forEachReadRun(uint32_t address, uint32_t size, OnRun onRun) const
{
    const MemoryLayout& layout = m_layout;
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

bool DfuseReadBack::isStale(const KeptPage& page) const { return page.changesBefore != m_requests.changeRequests(); }

bool DfuseReadBack::anyKeptPageStale() const
{
    return std::any_of(m_kept.begin(), m_kept.end(), [&](const auto& page) { return isStale(page.second); });
}

template <class OnRun>
void DfuseReadBack::forEachReadBackRun(OnRun onRun) const
{
    for (const Element& element : m_written)
        forEachReadRun(element.address, element.size, [&](uint32_t address, uint32_t size, bool readable) {
            if (!readable)
                return;
            // What the comparison proved is read again below, only when it has to be.
            forEachUnkept(address, size, [&](uint32_t from, uint32_t length) {
                const uint64_t end = uint64_t(from) + length;
                for (uint64_t a = from; a < end;) {
                    const uint32_t runLength = readRunLength(element, a, end);
                    onRun(ReadRun{uint32_t(a), runLength});
                    a += runLength;
                }
            });
        });
    // A kept page compared before an erase or write request of this update: that request may have
    // reached it (an erase unit wider than the map says, a write placed elsewhere than asked).
    for (const auto& page : m_kept) {
        if (!isStale(page.second))
            continue;
        forEachImagePart(page.first, page.second.end, [&](const Element&, uint64_t from, uint64_t to) {
            for (uint64_t a = from; a < to;) {
                const uint32_t runLength = compareRunLength(page.first, a, to);
                onRun(ReadRun{uint32_t(a), runLength});
                a += runLength;
            }
        });
    }
}

void DfuseReadBack::verifyWritten()
{
    // The read-back's invariants (the plans below state the others):
    //
    //   Success is claimed only on bytes read back after the update's last erase or write request.
    //
    // A kept page counts as verified only while no erase or write request has been sent since its
    // comparison; once one has, its bytes of the file are read again here. An update that sends no
    // erase and no write reads nothing twice.
    ContextImpl& context = *m_requests.context();
    const bool canRead = m_requests.iface().functional.canUpload();
    uint64_t unreadableBytes = 0;
    uint32_t firstUnreadable = 0;
    for (const Element& element : m_written)
        forEachReadRun(element.address, element.size, [&](uint32_t address, uint32_t size, bool readable) {
            if (readable && canRead)
                return;
            if (unreadableBytes == 0 || address < firstUnreadable)
                firstUnreadable = address;
            unreadableBytes += size;
        });
    if (!canRead) {
        warnNotVerified();
        return;
    }
    for (const auto& page : m_kept)
        if (isStale(page.second))
            m_unverifiedBytes += imageBytesIn(page.first, page.second.end);
    Progress progress;
    forEachReadBackRun([&](const ReadRun& run) { progress.total += run.size; });
    context.reportProgress(float(kProgressStart), kVerifying);

    bool first = true;
    bool refused = false;
    forEachReadBackRun([&](const ReadRun& run) {
        if (refused)
            return;
        if (!first)
            endReadRun();
        first = false;
        // Read protection, or no upload at all: nothing of the file was read back.
        refused = readRun(run, &progress) == ReadResult::Refused;
    });
    if (refused) {
        warnNotVerified();
        setPending(false);
        return;
    }
    // Every kept page's bytes have now been read after the last change.
    for (auto& page : m_kept)
        page.second.changesBefore = m_requests.changeRequests();
    context.logf(LogLevel::Info, "Read back and compared %llu bytes", static_cast<unsigned long long>(progress.done));
    if (unreadableBytes > 0)
        context.logf(LogLevel::Warning,
                     "%llu bytes in memory that the %s cannot read back were written but not verified (from 0x%08x).",
                     static_cast<unsigned long long>(unreadableBytes), context.deviceName().c_str(), firstUnreadable);
    // After a full match the device holds the file: bringing it back to dfuIDLE belongs to the end
    // of the update, where a failure no longer fails it.
    if (!verified() && !first)
        endReadRun();
    setPending(false);
}

uint32_t DfuseReadBack::readRunLength(const Element& element, uint64_t address, uint64_t end) const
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
    const uint64_t blockSize = m_requests.blockSize();
    const uint64_t blocksPerRun = m_runLastBlock() - DfuseRequests::kFirstDataBlock + 1;
    const uint64_t offset = address - element.address;
    const bool atBoundary = offset % blockSize == 0;
    const bool writeRunStart =
        std::binary_search(element.runStarts.begin(), element.runStarts.end(), uint32_t(address));
    uint64_t length = blocksPerRun * blockSize;
    if (!atBoundary || writeRunStart || blocksPerRun == 1)
        length = blockSize - offset % blockSize; // alone, up to the block's end
    return uint32_t(std::min(length, end - address));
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
    const MemoryLayout& layout = m_layout;
    const MemorySegment* segment = layout.find(start);
    const uint64_t end = uint64_t(start) + size;
    // With blocks of one byte every address of an element is on the writes' grid: no run could
    // start off it.
    if (!m_requests.iface().functional.canUpload() || m_requests.blockSize() < 2 || !segment ||
        !(segment->flags & MemorySegment::Readable) || size == 0 || end - 1 > segment->end ||
        m_placement == Placement::Refuted)
        return false;
    // A page that another segment of the map reaches into is not one segment's page.
    for (const MemorySegment& other : layout.segments())
        if (&other != segment && other.start < end && uint64_t(other.end) >= start)
            return false;
    // The check that reads land where asked rides on the page's first run when it can (see
    // checkPlacementAfterFirstRun): a page that differs in its first bytes costs nothing more.
    const uint32_t firstRun = compareRunLength(start, start, end);
    const bool checkAfterFirstRun = m_placement == Placement::Unknown && canCheckPlacementAfter(start, firstRun);
    if (m_placement == Placement::Unknown && !checkAfterFirstRun) {
        m_placement = checkPlacement(start, end);
        if (m_placement != Placement::Shown) {
            readyForErase();
            return false;
        }
    }
    // A read changes nothing: whatever goes wrong while comparing (its reason goes to the log at
    // Info) only means that the page is erased and written as usual. The expected content is made
    // a block at a time: memory follows the block size, not the page size.
    bool matchedAll = false;
    uint64_t comparedEnd = start; // the page's bytes read and matched so far end here
    for (uint64_t a = start; a < end;) {
        if (a > start && !stillComparing(m_requests.tryAbortToIdle()))
            break;
        const uint32_t length = compareRunLength(start, a, end);
        uint32_t runMatched = 0;
        const ReadResult result = readRun(ReadRun{uint32_t(a), length}, nullptr, &runMatched);
        comparedEnd = a + runMatched;
        if (result != ReadResult::Matched)
            break;
        if (a == start && checkAfterFirstRun) {
            m_placement = checkPlacementAfterFirstRun(start, length);
            if (m_placement != Placement::Shown)
                break;
        }
        a += length;
        matchedAll = a == end;
    }
    if (!matchedAll) {
        // Every byte of the file was read and matched, only the rest of the page was not (it differs
        // from what an erase leaves, or could not be read): the device holds the file. Should it
        // then leave the bus or fail to get ready for the erase, it is left as it is.
        if (m_unverifiedBytes == 0 || imageBytesIn(start, comparedEnd) != m_unverifiedBytes) {
            readyForErase();
            return false;
        }
        m_requests.clearErrorQuietly();
        if (stillComparing(m_requests.tryAbortToIdle())) {
            m_holdingFile = HoldingPage{start, end, m_requests.changeRequests()};
            return false;
        }
        keepHoldingFile(start, end, "could not be made ready to erase");
        return true;
    }
    m_kept[start] = KeptPage{end, m_requests.changeRequests()};
    m_unverifiedBytes -= imageBytesIn(start, end);
    // With every byte of the file in place nothing is erased or written: bringing the device back to
    // dfuIDLE belongs to the end of the update, where a failure no longer fails it.
    if (!verified())
        m_requests.abortToIdle(true);
    return true;
}

bool DfuseReadBack::keepAfterRefusedErase(uint32_t pageStart)
{
    // The erase, the only change requested since the comparison, was refused with a stall before
    // the device took it: the page still holds every byte of the file.
    const std::optional<HoldingPage> holding = std::exchange(m_holdingFile, std::nullopt);
    if (!holding || holding->start != pageStart || holding->changeRequests + 1 != m_requests.changeRequests() ||
        !m_requests.lastChangeStalled())
        return false;
    keepHoldingFile(holding->start, holding->end, "refused the erase of");
    return true;
}

void DfuseReadBack::keepHoldingFile(uint32_t start, uint64_t end, const char* what)
{
    ContextImpl& context = *m_requests.context();
    context.logf(LogLevel::Info, "%s %s the page at 0x%08x, but holds every byte of the file",
                 context.deviceName().c_str(), what, start);
    m_kept[start] = KeptPage{end, m_requests.changeRequests()};
    m_unverifiedBytes = 0;
}

DfuseReadBack::Placement DfuseReadBack::checkPlacement(uint32_t start, uint64_t end)
{
    // Before the first page is kept, the device shows that an UPLOAD answers from the address that
    // the SET_ADDRESS before it asked for: the same stretch is read alone (block 2) through two
    // placements one byte apart, [x, x + n) and then [x + 1, x + n), and the second read must give
    // the first one's bytes after its first, with those bytes not all alike. x lies where the file's
    // bytes are not uniform, so a page that holds the file has something to tell the placements
    // apart by.
    //
    // What it proves: at this point, the device answered both reads from where they were asked, or
    // its memory repeats itself with a period of n - 1 bytes over 2n. A device that reads on from
    // where its last read ended gives [e, e + n) and then [e + n, e + 2n - 1); one that answers the
    // first UPLOAD after a SET_ADDRESS with the previous UPLOAD's bytes gives the first read's bytes
    // again, which match themselves shifted by one only when they are all alike. Either fails.
    //
    // What it cannot prove: that every later read lands where asked (a device that lies only at
    // some addresses, some of the time, or only on blocks past the first of a run; the comparison's
    // and the read-back's plans keep their runs off the writes' placements for the last kind); that
    // the memory does not change between the reads; nor anything when the stretch is uniform or a
    // read fails: the page is then erased and written, and the next page tries again. A device whose
    // reads differ is compared with nothing for the rest of the update.
    const uint32_t blockSize = m_requests.blockSize();
    uint64_t x = start;
    bool found = false;
    forEachImagePart(uint64_t(start) + 1, end, [&](const Element& element, uint64_t from, uint64_t to) {
        const uint8_t* data = element.data + (from - element.address);
        for (uint64_t k = 0; !found && k + 1 < to - from; ++k)
            if (data[k] != data[k + 1]) {
                x = from + k - 1;
                found = true;
            }
    });
    uint32_t length = uint32_t(std::min<uint64_t>(std::max(3u, blockSize / 2), end - x));
    // Nor does the check read every byte of the file still unverified: every byte is first matched
    // by the comparison, after the check, so a device that stops answering during the check has
    // shown nothing that a failure would waste.
    while (length >= 3 && imageBytesIn(x, x + length) >= m_unverifiedBytes)
        --length;
    if (length < 3 || length > blockSize)
        return Placement::Unknown;
    std::vector<uint8_t> first(length), second(length - 1);
    if (readRun(ReadRun{uint32_t(x), length}, nullptr, nullptr, first.data()) != ReadResult::Matched ||
        !stillComparing(m_requests.tryAbortToIdle()) ||
        readRun(ReadRun{uint32_t(x + 1), length - 1}, nullptr, nullptr, second.data()) != ReadResult::Matched ||
        !stillComparing(m_requests.tryAbortToIdle()))
        return Placement::Unknown;
    return placementShownBy(first.data(), second, uint32_t(x + 1));
}

bool DfuseReadBack::canCheckPlacementAfter(uint32_t start, uint32_t firstRun) const
{
    // The first run must be one block at most, with the file's bytes after its first not all
    // alike, and it must not hold every byte of the file still unverified: the check then always
    // comes before a comparison that matched the whole file, so a device that leaves during it
    // fails nothing that was already proved.
    if (firstRun < 3 || firstRun > m_requests.blockSize() ||
        imageBytesIn(start, uint64_t(start) + firstRun) >= m_unverifiedBytes)
        return false;
    std::vector<uint8_t> expected(firstRun - 1);
    fillExpected(uint64_t(start) + 1, firstRun - 1, expected.data());
    return std::any_of(expected.begin(), expected.end(), [&](uint8_t b) { return b != expected[0]; });
}

DfuseReadBack::Placement DfuseReadBack::checkPlacementAfterFirstRun(uint32_t start, uint32_t firstRun)
{
    // checkPlacement's check with the page's first run, [start, start + n) read alone and matched,
    // as its first read: only [start + 1, start + n) is read. The first run matched the file, so
    // its bytes are the file's, which canCheckPlacementAfter saw are not all alike. It proves what
    // checkPlacement's proves, and no more.
    std::vector<uint8_t> first(firstRun), second(firstRun - 1);
    fillExpected(start, firstRun, first.data());
    if (!stillComparing(m_requests.tryAbortToIdle()) ||
        readRun(ReadRun{start + 1, firstRun - 1}, nullptr, nullptr, second.data()) != ReadResult::Matched)
        return Placement::Unknown;
    return placementShownBy(first.data(), second, start + 1);
}

DfuseReadBack::Placement DfuseReadBack::placementShownBy(const uint8_t* first, const std::vector<uint8_t>& second,
                                                         uint32_t secondAddress) const
{
    if (std::all_of(second.begin(), second.end(), [&](uint8_t b) { return b == second[0]; }))
        return Placement::Unknown;
    if (std::equal(second.begin(), second.end(), first + 1))
        return Placement::Shown;
    ContextImpl& context = *m_requests.context();
    context.logf(LogLevel::Info,
                 "The %s does not read from where it is asked to (0x%08x): no page is compared, every page is "
                 "erased and written",
                 context.deviceName().c_str(), unsigned(secondAddress));
    return Placement::Refuted;
}

void DfuseReadBack::fillExpected(uint64_t address, uint32_t length, uint8_t* out) const
{
    std::fill(out, out + length, uint8_t(0xFF));
    forEachImagePart(address, address + length, [&](const Element& element, uint64_t from, uint64_t to) {
        std::copy(element.data + (from - element.address), element.data + (to - element.address),
                  out + (from - address));
    });
}

uint64_t DfuseReadBack::imageBytesIn(uint64_t start, uint64_t end) const
{
    uint64_t bytes = 0;
    forEachImagePart(start, end, [&](const Element&, uint64_t from, uint64_t to) { bytes += to - from; });
    return bytes;
}

bool DfuseReadBack::readyForErase()
{
    m_requests.clearErrorQuietly();
    return m_requests.abortToIdle(true);
}

bool DfuseReadBack::mayStartWriteRun(uint32_t address, uint32_t pageStart) const
{
    if (address == pageStart)
        return true;
    const uint32_t blockSize = m_requests.blockSize();
    for (const Element& element : m_image)
        if (address >= element.address && uint64_t(address) < uint64_t(element.address) + element.size &&
            (address - element.address) % blockSize == 0)
            return true;
    return false;
}

uint32_t DfuseReadBack::compareRunLength(uint32_t pageStart, uint64_t address, uint64_t end) const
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
    const uint64_t blockSize = m_requests.blockSize();
    const uint64_t blocksPerRun = m_runLastBlock() - DfuseRequests::kFirstDataBlock + 1;
    uint64_t length = blocksPerRun * blockSize;
    if (blocksPerRun == 1) {
        length = blockSize; // every block alone
    } else if (mayStartWriteRun(uint32_t(address), pageStart)) {
        // Alone, up to an address where no write run starts.
        length = std::max<uint64_t>(1, blockSize / 2);
        while (length > 1 && address + length < end && mayStartWriteRun(uint32_t(address + length), pageStart))
            --length;
    }
    return uint32_t(std::min(length, end - address));
}

DfuseReadBack::ReadResult DfuseReadBack::readRun(const ReadRun& run, Progress* progress, uint32_t* matchedBytes,
                                                 uint8_t* capture)
{
    ContextImpl& context = *m_requests.context();
    const bool comparing = progress == nullptr;
    const uint32_t blockSize = m_requests.blockSize();
    std::vector<uint8_t> buffer(blockSize);
    std::vector<uint8_t> expected(capture ? 0 : blockSize);
    const uint64_t doneBefore = comparing ? 0 : progress->done;
    // The comparison changes nothing and fails nothing: any request that fails ends it (its reason
    // goes to the log at Info). The read-back raises.
    auto stopped = [&](const RequestResult& result) {
        if (comparing)
            return !stillComparing(result);
        if (!result.ok()) {
            if (result.outcome == UsbOutcome::Gone)
                raiseLeftBeforeReadBack();
            m_requests.raise(result);
        }
        return false;
    };
    for (unsigned retry = 0;; ++retry) {
        RequestResult ready = m_requests.trySetAddress(run.address);
        if (ready.ok())
            ready = m_requests.tryAbortToIdle();
        if (stopped(ready))
            return ReadResult::Refused;
        std::string failure;
        uint32_t offset = 0;
        for (uint32_t block = DfuseRequests::kFirstDataBlock; offset < run.size; ++block) {
            const uint32_t address = run.address + offset;
            const int length = int(std::min<uint32_t>(blockSize, run.size - offset));
            const int rc = m_requests.upload(uint16_t(block), buffer.data(), uint16_t(length));
            const UsbOutcome outcome = m_requests.iface().lastOutcome();
            if (comparing && outcome == UsbOutcome::Gone)
                return ReadResult::Refused; // never asked again: the erase that follows fails
            if (rc < 0)
                failure = format("Verification failed at 0x%08x: DFU_UPLOAD returned %d", address, rc);
            else if (rc != length)
                failure = format("Verification failed at 0x%08x: read %d of %d bytes", address, rc, length);
            if (!failure.empty()) {
                if (retry < kReadRetries)
                    break;
                // A read-protected part refuses every UPLOAD: nothing of the file can be read back.
                if (comparing || (outcome == UsbOutcome::Stalled && !m_anyRead)) {
                    stopped(recoverFromFailedRead());
                    return ReadResult::Refused;
                }
                context.raise(ErrorCode::Usb, failure);
            }
            m_anyRead = true;
            if (capture) {
                std::copy(buffer.begin(), buffer.begin() + length, capture + offset);
                offset += uint32_t(length);
                continue;
            }
            fillExpected(address, uint32_t(length), expected.data());
            const auto difference = std::mismatch(buffer.begin(), buffer.begin() + length, expected.begin());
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
        if (stopped(recoverFromFailedRead()))
            return ReadResult::Refused;
    }
}

RequestResult DfuseReadBack::recoverFromFailedRead()
{
    const RequestResult cleared = m_requests.tryClearError("Error during read-back get_status", true);
    return cleared.ok() ? m_requests.tryAbortToIdle() : cleared;
}

bool DfuseReadBack::stillComparing(const RequestResult& result) const
{
    if (!result.ok())
        m_requests.context()->logf(LogLevel::Info, "The comparison stops: %s (%s)", result.failure.c_str(),
                                   usbOutcomeName(result.outcome));
    return result.ok();
}

void DfuseReadBack::endReadRun()
{
    if (!m_requests.abortToIdle(true))
        raiseLeftBeforeReadBack();
}

} // namespace FwUpd
