#pragma once
// The STM32 system bootloader in DFU mode (DfuSe, 0483:DF11): one DFU interface with one
// alternate setting per memory, each named by its memory map, a flash model per alternate
// setting, and the DfuSe commands.
//
//   UsbEmu::Bus bus;                                   // before any libusb context
//   auto stm32 = std::make_shared<UsbEmu::DfuseDevice>(); // F405/407 by default
//   bus.plug(stm32);
//   ... the code under test downloads ...
//   EXPECT_EQ(stm32->read(0, 0x08000000, 4), (UsbEmu::Bytes{...}));
//   EXPECT_THAT(bus.log().dfuseSequence(), ElementsAre("ERASE_PAGE 0x08000000", ...));
//
// Protocol: DNLOAD block 0 is a command (0x21 + address: SET_ADDRESS, 0x41 + address:
// ERASE_PAGE, 0x41: MASS_ERASE, 0x92: READ_UNPROTECT; anything else stalls with
// errSTALLEDPKT); UPLOAD block 0 returns 00 21 41 92; DNLOAD / UPLOAD block n >= 2 move
// data at pointer + (n - 2) * wTransferSize (placementSize for a part that lies about it); block 1 stalls. The first GETSTATUS after a
// DNLOAD answers dfuDNBUSY and starts the work, the next one dfuDNLOAD-IDLE or dfuERROR
// (errTARGET: address outside what the map allows; errVENDOR: read protection active;
// errPROG: unerased bits with strictProgramming). A zero-length DNLOAD (leave) answers
// dfuMANIFEST on the next GETSTATUS and the device leaves the bus ("jumps to the pointer");
// `firmware`, when set, appears in its place. An UPLOAD answers after Timing::uploadTime.
// Parts that lie about their memory: flashMaps (an erase unit wider than the map says),
// placementSize, uploadIgnoresAddress and staleFirstUpload (reads that do not land where asked).
// Read protection: every command and data block ends in errVENDOR, every UPLOAD stalls with
// errVENDOR.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfumodedevice.h"
#include "flashmemory.h"

namespace UsbEmu {

class DfuseDevice : public DfuModeDevice {
public:
    struct Config {
        uint16_t vendor = 0x0483, product = 0xDF11;
        uint16_t bcdUSB = 0x0100, bcdDevice = 0x2200;
        std::string manufacturer = "STMicroelectronics";
        std::string productName = "STM32  BOOTLOADER";
        std::string serial = "3276375E3036";
        std::vector<std::string> memoryMaps = f405Maps(); // one alternate setting each
        // The memory really behind each alternate setting when it is not what memoryMaps
        // publish; empty: as published. This is also the hardware's own erase layout: an
        // ERASE_PAGE of any address clears the whole page (sector) of flashMaps that holds it,
        // so a published map of 16 KiB pages over "04*064Kg" models an erase unit four times
        // wider than the map says (clones, option bytes that change the sector layout).
        std::vector<std::string> flashMaps;
        uint8_t attributes = DFU_CAN_DOWNLOAD | DFU_CAN_UPLOAD | DFU_WILL_DETACH; // 0x0B
        uint16_t detachTimeout = 255;
        uint16_t transferSize = 2048;
        // The block size the part really places DNLOAD / UPLOAD block n >= 2 by, when it is not
        // the wTransferSize it declares (a bootloader that lies about it); 0: as declared.
        uint16_t placementSize = 0;
        // UPLOAD block n >= 2 ignores the address pointer and the block number: it reads on from
        // where the previous UPLOAD ended (the first one reads where asked).
        bool uploadIgnoresAddress = false;
        // The first UPLOAD block n >= 2 after each SET_ADDRESS answers the previous UPLOAD's bytes
        // again (0xFF before any), without reading the flash; later ones read as asked.
        bool staleFirstUpload = false;
        uint16_t dfuVersion = 0x011A;
        Timing timing;               // all 0: no waiting in tests
        Faults faults;
        bool readProtected = false;  // every command and transfer but READ_UNPROTECT fails with errVENDOR
        bool strictProgramming = false; // programming unerased bits fails with errPROG instead of ANDing
        std::shared_ptr<DeviceModel> firmware; // appears after the leave request; null: nothing does
        std::chrono::milliseconds leaveDelay{0};
    };

    static std::vector<std::string> f405Maps();
    static std::vector<std::string> f411Maps();
    static std::vector<std::string> f1Maps();
    static std::vector<std::string> g431Maps();

    DfuseDevice();
    explicit DfuseDevice(Config config);

    DeviceDescription description() const override;

    // Memory of an alternate setting, from any thread.
    Bytes read(uint8_t alt, uint32_t address, size_t length) const;   // raw, throws outside the map
    void load(uint8_t alt, uint32_t address, const Bytes& data);      // raw preset
    bool isErased(uint8_t alt, uint32_t address, size_t length) const;
    void setWriteProtected(uint8_t alt, uint32_t address, uint32_t length, bool on);
    void setReadProtected(bool on);
    bool readProtected() const;
    FlashMemory memory(uint8_t alt) const; // a copy
    uint32_t addressPointer() const;
    unsigned leaves() const;             // leave requests carried out

    const Config& config() const { return m_config; }

protected:
    ControlReply download(const Setup& setup, const Bytes& out, Port& port) override;
    ControlReply upload(const Setup& setup, Port& port) override;
    ControlReply manifestStatus(Port& port) override;

private:
    ControlReply command(const Bytes& out, Port& port);
    uint32_t blockAddress(uint16_t block) const; // where data block n >= 2 goes or comes from
    uint8_t checked(FlashMemory::Result r) const;

    Config m_config;
    std::vector<FlashMemory> m_memory; // per alternate setting
    uint32_t m_pointer = 0x08000000;
    bool m_readProtected = false;
    unsigned m_leaves = 0;
    std::optional<uint32_t> m_readEnd; // one past the last UPLOADed byte (uploadIgnoresAddress)
    bool m_staleNext = false;          // the next UPLOAD answers m_lastUpload (staleFirstUpload)
    Bytes m_lastUpload;
};

} // namespace UsbEmu
