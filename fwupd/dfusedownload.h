#pragma once

#include "dfudownload.h"
#include "dfusecontainer.h"
#include "memorylayout.h"

#include <cstdint>
#include <memory>

namespace FwUpd {

struct DfuseOptions {
    bool force = false;     // permits the commands that wipe the device
    bool leave = false;     // after the download, jump to the start address
    bool unprotect = false; // send READ_UNPROTECT instead of downloading
    bool massErase = false; // erase everything first, no page erases
};

namespace DfuseCommand {
enum : int {
    SetAddress = 0,
    ErasePage = 1,
    MassErase = 2,
    ReadUnprotect = 3,
};
} // namespace DfuseCommand

const char* dfuseCommandName(int command);

// Writes a DfuSe container into a device that speaks the DfuSe extensions: pages are erased on
// demand before their first write, each chunk goes to the address pointer it was set to.
struct DfuseDownload : DfuTransfer, private DfuseVisitor {
    DfuseDownload(std::shared_ptr<DfuInterface> iface, std::shared_ptr<DfuseOptions> options,
                  std::shared_ptr<DfuFile> file);

    // 0 on success; every failure raises.
    int run();
    int downloadFile();
    int downloadElement(uint32_t address, int32_t size, const uint8_t* data);
    int downloadChunk(const uint8_t* data, int length, uint16_t block);
    int specialCommand(uint32_t address, int command);
    void reportPosition(const uint8_t* position);
    int dnload(int length, const uint8_t* data, uint16_t block);

    uint32_t lastErasedPage = 1;
    MemoryLayout layout;
    uint32_t startAddress = 0;
    std::shared_ptr<DfuseOptions> options;
    std::shared_ptr<DfuFile> file;

protected:
    // Sleeps out a poll time-out the device asked for. Tests override it to see the time-outs
    // without waiting them out.
    virtual void waitPollTimeout(unsigned milliseconds);

private:
    void onElement(const DfuseTarget& target, int elementIndex, const DfuseElement& element,
                   const uint8_t* data) override;
    // Refuses, before the device is touched, a file that the writing walk would fail on half-way.
    void checkContainer();
    // The checks of downloadElement for one element, with no USB traffic; erasedPage stands in
    // for lastErasedPage, so the erase checks fall on exactly the pages the writing walk erases.
    void checkElement(uint32_t address, int32_t size, uint32_t& erasedPage);
    // The page start of an erasable address; raises "Page at 0x%08x can not be erased" otherwise.
    uint32_t erasablePageStart(uint32_t address);
    // Calls erase(x, lastByte) for every address x of the chunk [a, a + chunk) whose page has to
    // be erased before the chunk is written, given the page erased last (which erase updates);
    // lastByte is true for the chunk's last byte when it reaches into a further page.
    template <class Erase>
    void forEachPageToErase(uint32_t a, int chunk, uint32_t pageSize, const uint32_t& erasedPage, Erase erase);
};

} // namespace FwUpd
