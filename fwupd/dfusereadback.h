#pragma once

#include "dfuserequests.h"
#include "memorylayout.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace FwUpd {

// Reads device memory back with DFU_UPLOAD in runs of blocks after one SET_ADDRESS each, and
// compares it with the file. It keeps the count of the file's bytes that nothing has read back
// and matched yet: the image is verified when that count is 0.
class DfuseReadBack {
public:
    // An element of the file; data points into DfuFile::data.
    struct Element {
        uint32_t address;
        uint32_t size;
        const uint8_t* data;
        // Once written: where each run of blocks started, the addresses the walk set the pointer
        // to before a data block, in ascending order.
        std::vector<uint32_t> runStarts = {};
    };

    // The share of the progress bar the read-back moves through, up to where the download ends.
    static constexpr double kProgressEnd = 0.95;
    static constexpr double kProgressShare = 0.10;
    static constexpr double kProgressStart = kProgressEnd - kProgressShare;

    // Reads through requests the memory that layout maps; runLastBlock gives the last block number
    // a run of blocks may use after its SET_ADDRESS.
    DfuseReadBack(DfuseRequests& requests, const MemoryLayout& layout, std::function<uint32_t()> runLastBlock)
        : m_requests(requests), m_layout(layout), m_runLastBlock(std::move(runLastBlock))
    {
    }

    // Starts an update of the elements of image (in file order): nothing written, compared or
    // verified yet.
    void reset(std::vector<Element> image);
    void noteWritten(Element element) { m_written.push_back(std::move(element)); }

    // Before the first erase of the page [start, start + size): true when the page is read and
    // already holds exactly what erasing it and writing the image would leave, the image's bytes
    // where an element covers it and 0xFF elsewhere. The page is then kept: its bytes of the image
    // count as verified until the next erase or write request, and it is neither erased nor
    // written. Anything short of that proof is false (memory that is not readable, a page not
    // wholly inside one segment, a device that cannot upload, an UPLOAD that fails after it was
    // asked again, a device that has not shown that its reads land where asked), with the device
    // in dfuIDLE. Reading stops at the first block that differs. One exception: a device that
    // leaves the bus or cannot get ready for the erase after every byte of the file has been read
    // and matched holds the file; its page counts as kept.
    bool keepIfHolding(uint32_t start, uint32_t size);
    // After the erase of the page at pageStart failed: true, and the page kept, when its
    // comparison had matched every byte of the file and the erase was refused before it changed
    // anything (a stalled request).
    bool keepAfterRefusedErase(uint32_t pageStart);
    // The page at pageStart is being erased although its comparison matched every byte of the file.
    bool holdsFileIn(uint32_t pageStart) const { return m_holdingFile && m_holdingFile->start == pageStart; }
    bool isKept(uint32_t pageStart) const { return m_kept.count(pageStart) != 0; }
    size_t keptPages() const { return m_kept.size(); }
    // Calls onStretch(address, size) for each stretch of [address, address + size) outside the
    // kept pages.
    template <class OnStretch>
    void forEachUnkept(uint32_t address, uint32_t size, OnStretch onStretch) const;

    // Reads every written element back where the map says its memory is readable, and every kept
    // page compared before the update's last erase or write request, and compares them with the
    // file; raises at the first difference. What cannot be read back (memory that is not
    // readable, a device that cannot upload) gets one Warning instead. Unless every byte matched,
    // leaves the device in dfuIDLE; after a full match the caller brings it back to dfuIDLE.
    void verifyWritten();
    // Every byte of the file was read back and matched after the update's last erase or write request.
    bool verified() const { return m_totalBytes > 0 && m_unverifiedBytes == 0 && !anyKeptPageStale(); }
    uint64_t unverifiedBytes() const { return m_unverifiedBytes; }

    // From the last block until the read-back is done, a device gone from the bus fails the update.
    void setPending(bool pending);
    [[noreturn]] void raiseLeftBeforeReadBack();

private:
    // One SET_ADDRESS, then UPLOAD blocks 2, 3, ... over size bytes; compared with what the
    // update leaves there (the image's bytes, 0xFF elsewhere).
    struct ReadRun {
        uint32_t address;
        uint32_t size;
    };
    // A page that held what the update would leave, and the count of erase and write requests
    // sent before its comparison.
    struct KeptPage {
        uint64_t end;
        uint64_t changesBefore;
    };
    // Whether the device has shown that an UPLOAD answers from the address it was asked for.
    enum class Placement { Unknown, Shown, Refuted };
    // Bytes compared so far, of total; how far the progress bar has gone.
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
    };
    enum class ReadResult { Matched, Differs, Refused };

    // Calls onRun(address, size, readable) for each stretch of [address, address + size) that lies
    // all in readable memory or all outside it.
    template <class OnRun>
    void forEachReadRun(uint32_t address, uint32_t size, OnRun onRun) const;
    // The length of the run that reads a written element back from address, up to end (see the
    // invariant there). Runs are planned one at a time: memory follows a block, not a page.
    uint32_t readRunLength(const Element& element, uint64_t address, uint64_t end) const;
    // The length of the run that compares the page at pageStart from address, up to end (see the
    // invariant there); kept pages are read again by the same rule.
    uint32_t compareRunLength(uint32_t pageStart, uint64_t address, uint64_t end) const;
    // Calls onRun(run) for each run of the read-back, as verifyWritten plans it.
    template <class OnRun>
    void forEachReadBackRun(OnRun onRun) const;
    // A kept page was compared before an erase or write request that came after it.
    bool isStale(const KeptPage& page) const;
    bool anyKeptPageStale() const;
    // What the update leaves in [address, address + length): the image's bytes, 0xFF elsewhere.
    void fillExpected(uint64_t address, uint32_t length, uint8_t* out) const;
    // Before the first page is kept: does an UPLOAD answer from the address asked for?
    Placement checkPlacement(uint32_t start, uint64_t end);
    // Whether the page's first comparison run, firstRun bytes from start, can be the first of the
    // check's two reads.
    bool canCheckPlacementAfter(uint32_t start, uint32_t firstRun) const;
    // The check once that first run was read and matched: its second read only.
    Placement checkPlacementAfterFirstRun(uint32_t start, uint32_t firstRun);
    // The verdict on a stretch read through two placements one byte apart: first (n bytes), and
    // second (its last n - 1 bytes, read from secondAddress).
    Placement placementShownBy(const uint8_t* first, const std::vector<uint8_t>& second, uint32_t secondAddress) const;
    // An address where a run of this file's writes may start: a page start, or a block boundary
    // of an element.
    bool mayStartWriteRun(uint32_t address, uint32_t pageStart) const;
    // Reads one run back and compares it with the file. A failed or short UPLOAD reads the run
    // again from its SET_ADDRESS, at most kReadRetries times; a byte that differs or a device gone
    // from the bus ends it at once. The read-back (progress given) raises on a difference and on
    // a read that still fails; Refused only when the very first UPLOAD of the update is refused
    // every time (read protection: nothing can be read back). The comparison (no progress) raises
    // on neither: Differs, or Refused for any read that did not succeed. After Refused the device
    // is in dfuIDLE.
    // matchedBytes, when given, gets how many bytes from the run's start were read and matched.
    // capture, when given, receives the bytes of a run of at most one block instead of comparing them.
    ReadResult readRun(const ReadRun& run, Progress* progress, uint32_t* matchedBytes = nullptr,
                       uint8_t* capture = nullptr);
    // After a comparison that did not match: back to dfuIDLE for the erase. False when the device
    // has left the bus.
    bool readyForErase();
    // Keeps the page [start, end), which holds every byte of the file, after what (for the log) kept
    // it from being erased.
    void keepHoldingFile(uint32_t start, uint64_t end, const char* what);
    // Calls onPart(element, from, to) for each element's part that lies in [start, end).
    template <class OnPart>
    void forEachImagePart(uint64_t start, uint64_t end, OnPart onPart) const;
    // How many bytes of the file's elements lie in [start, end).
    uint64_t imageBytesIn(uint64_t start, uint64_t end) const;
    // After a failed UPLOAD: clears the device when it reports dfuERROR, then aborts it to dfuIDLE.
    RequestResult recoverFromFailedRead();
    // Whether a request of the comparison went through; when it did not, the comparison stops here,
    // and an Info record says why.
    bool stillComparing(const RequestResult& result) const;
    // Ends a run's reads: back to dfuIDLE, ready for the next SET_ADDRESS.
    void endReadRun();
    void warnNotVerified();

    DfuseRequests& m_requests;
    const MemoryLayout& m_layout;
    std::function<uint32_t()> m_runLastBlock;
    std::vector<Element> m_image;
    std::vector<Element> m_written;
    std::map<uint32_t, KeptPage> m_kept; // pages proved to hold the image, by start
    uint64_t m_totalBytes = 0;
    uint64_t m_unverifiedBytes = 0;
    bool m_anyRead = false; // some UPLOAD of this update has returned its data
    Placement m_placement = Placement::Unknown;
    // The page whose comparison matched every byte of the file, but not the rest of the page: it is
    // being erased. With the count of erase and write requests at the match.
    struct HoldingPage {
        uint32_t start;
        uint64_t end;
        uint64_t changeRequests;
    };
    std::optional<HoldingPage> m_holdingFile;
};

template <class OnStretch>
void DfuseReadBack::forEachUnkept(uint32_t address, uint32_t size, OnStretch onStretch) const
{
    const uint64_t end = uint64_t(address) + size;
    uint64_t from = address;
    auto page = m_kept.upper_bound(address);
    if (page != m_kept.begin())
        --page;
    for (; page != m_kept.end() && page->first < end; ++page) {
        if (page->second.end <= from)
            continue;
        if (page->first > from)
            onStretch(uint32_t(from), uint32_t(page->first - from));
        from = page->second.end;
    }
    if (from < end)
        onStretch(uint32_t(from), uint32_t(end - from));
}

} // namespace FwUpd
