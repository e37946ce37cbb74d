#pragma once

#include "dfusecontainer.h"
#include "dfusereadback.h"
#include "dfuserequests.h"
#include "memorylayout.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace FwUpd {

struct DfuseOptions {
    bool force = false;     // permits the commands that wipe the device
    bool leave = false;     // after the download, jump to the start address
    bool unprotect = false; // send READ_UNPROTECT instead of downloading
    bool massErase = false; // erase everything first, no page erases
    // Within a run of consecutive chunks of one element, set the address pointer once and count
    // the block numbers up from 2 (the bootloader writes block n at pointer + (n - 2) * transfer size).
    bool sequentialBlocks = false;
    // Before the leave request, read every written element back with DFU_UPLOAD and compare it
    // with the file.
    bool verify = false;
    // With verify: before the first erase of a page, read it; a page that already holds exactly
    // what erasing and writing it would leave is neither erased nor written, and counts as read
    // back. Anything short of that proof erases the page as usual.
    bool skipUnchanged = false;
};

// Writes a DfuSe container into a device that speaks the DfuSe extensions: pages are erased on
// demand before their first write (each at most once per update), each chunk goes to the address
// pointer it was set to. With skipUnchanged, a page that already holds what the update would leave
// is left as it was instead (see DfuseReadBack::keepIfHolding), and never written. The writing walk
// and the read-back it owns both send their requests through one DfuseRequests.
struct DfuseDownload : DfuTransfer, private DfuseVisitor {
    DfuseDownload(std::shared_ptr<DfuInterface> iface, std::shared_ptr<DfuseOptions> options,
                  std::shared_ptr<DfuFile> file);

    // 0 on success; every failure raises.
    int run();
    int downloadFile();
    int downloadElement(uint32_t address, uint32_t size, const uint8_t* data);
    int downloadChunk(const uint8_t* data, int length, uint16_t block);
    int specialCommand(uint32_t address, int command);
    void reportPosition(const uint8_t* position);
    int dnload(int length, const uint8_t* data, uint16_t block);
    // Every byte of the file was read back (or found in place) and matched.
    bool verified() const { return readBack.verified(); }

    // The leave request went through, or the device left the bus at it: it runs its new firmware.
    bool leftAsAsked = false;
    std::set<uint32_t> erasedPages; // start of every page erased in this update
    // The run of blocks in progress: where its next block lands and its number (0: no run).
    uint32_t runNextAddress = 0;
    uint32_t runNextBlock = 0;
    // The last block number a run may use before a new SET_ADDRESS; tests lower it to see the wrap.
    uint32_t lastBlockNumber = UINT16_MAX;
    static constexpr uint16_t kFirstDataBlock = DfuseRequests::kFirstDataBlock;
    // The last block number of a run of blocks after one SET_ADDRESS, downloads and read-back alike.
    uint32_t runLastBlock() const;
    MemoryLayout layout;
    uint32_t startAddress = 0;
    std::shared_ptr<DfuseOptions> options;
    std::shared_ptr<DfuFile> file;

private:
    // One erasable page: its start, computed from its segment's start, and its size.
    struct Page {
        uint32_t start;
        uint32_t size;
    };

    DfuseRequests requests{*this};
    DfuseReadBack readBack{requests, layout, [this] { return runLastBlock(); }};
    std::vector<uint32_t> m_runStarts; // of the element being written
    // Once every block is written (and read back, as far as the device can be): back to dfuIDLE and
    // the leave request. The update's result is decided by then: a failure here (or a device that
    // leaves the bus first) is no failure of the update; its reason goes to the log at Info.
    // abortFirst: the device is not known to be in dfuIDLE.
    void finishWritten(bool abortFirst);

    void onElement(const DfuseTarget& target, int elementIndex, const DfuseElement& element,
                   const uint8_t* data) override;
    // Refuses a file of another DFU version or with an incomplete container, with a Warning after
    // the Error that tells the user to get the right file.
    void checkIsDfuseFile();
    // Refuses, before the device is touched, a file that the writing walk would fail on half-way,
    // one with overlapping elements, and one with nothing to write to the alternate setting in use.
    void checkContainer();
    // The checks of downloadElement for one element, with no USB traffic; erased stands in for
    // erasedPages, so the erase checks fall on exactly the pages the writing walk erases.
    void checkElement(uint32_t address, uint32_t size, std::set<uint32_t>& erased);
    // The page holding an erasable address; raises "Page at 0x%08x can not be erased" otherwise.
    Page erasablePage(uint32_t address);
    // Calls onChunk(a, offset, chunk, segment) for each chunk of the transfer size of an element,
    // after the checks that every chunk needs (size, last byte and chunk start writeable).
    template <class OnChunk>
    void forEachChunk(uint32_t address, uint32_t size, OnChunk onChunk);
    // Calls erase(x, lastByte) once for every page of the chunk [a, a + chunk) that is not in
    // erased yet, with x the chunk's first address in that page (a, a + P, ... or, flagged by
    // lastByte, its last byte).
    template <class Erase>
    void forEachPageToErase(uint32_t a, uint32_t chunk, const std::set<uint32_t>& erased, Erase erase);
    // The block number for the next chunk at address a: 2 after a fresh SET_ADDRESS, or the next
    // one of the run the chunk continues (sequentialBlocks only).
    uint16_t blockFor(uint32_t a, bool runBroken);
    // Sets the address pointer to the start address and sends the leave request, without raising:
    // what a request that failed came to. A device that drops off the bus while doing so has left
    // DFU mode as asked.
    RequestResult leave();
    // An erase records its page in erasedPages before it is sent.
    void notePageErase(uint32_t address, int command);
    RequestResult trySpecialCommand(uint32_t address, int command);
    // After a leave request that did not go through: a device still there that answers a state other
    // than the manifestation's has not restarted (a Warning says so); one that has left the bus has.
    void judgeRestart();
};

} // namespace FwUpd
