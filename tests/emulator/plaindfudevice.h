#pragma once
// A plain DFU 1.1 (or 1.0) device in DFU mode: one DFU interface (protocol 2), downloaded
// blocks stored in order, manifestation tolerant or not, and the functional descriptor
// placed where a test wants it.
//
//   PlainDfuDevice::Config cfg;
//   cfg.placement = PlainDfuDevice::Placement::OnRequestOnly;
//   cfg.functionalLength = 7;                    // a DFU 1.0 device
//   auto dev = std::make_shared<PlainDfuDevice>(cfg);
//   bus.plug(dev);  ...  EXPECT_EQ(dev->manifestedImage(), image);
//
// Download: DNLOAD with data in dfuIDLE (starts a new image) or dfuDNLOAD-IDLE appends the
// block; the first GETSTATUS answers dfuDNBUSY (unless busyState is off), the next
// dfuDNLOAD-IDLE. A zero-length DNLOAD in dfuDNLOAD-IDLE manifests: GETSTATUS answers
// dfuMANIFEST (`manifestPolls` times), then dfuIDLE (tolerant) or dfuMANIFEST-WAIT-RESET (not
// tolerant; a USB reset then starts `firmware`, or the device again when there is none). A
// zero-length DNLOAD in dfuIDLE stalls unless `acceptsEmptyDownload`. UPLOAD serves `uploadImage` (or the last manifested image) in order.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dfumodedevice.h"

namespace UsbEmu {

class PlainDfuDevice : public DfuModeDevice {
public:
    enum class Placement {
        InConfiguration, // in the configuration's extra bytes, before the interfaces
        InInterface,     // in the extra bytes of the first alternate setting
        OnRequestOnly,   // only as the answer to GET_DESCRIPTOR(0x21)
        Absent,          // nowhere; GET_DESCRIPTOR(0x21) stalls
    };

    struct Config {
        uint16_t vendor = 0x0483, product = 0xDF11;
        uint16_t bcdUSB = 0x0200, bcdDevice = 0x0200;
        uint8_t maxPacketSize0 = 64;
        std::string manufacturer = "MERRIDEX";
        std::string productName = "MERRIDEX DFU";
        std::string serial = "000000000001";
        std::vector<std::string> altNames = {"Firmware"}; // one alternate setting each
        uint8_t attributes = DFU_CAN_DOWNLOAD | DFU_CAN_UPLOAD; // add DFU_MANIFESTATION_TOLERANT as needed
        uint16_t detachTimeout = 1000;
        uint16_t transferSize = 1024;
        uint16_t largestBlock = 0;    // largest DNLOAD block accepted; 0: transferSize
        uint16_t dfuVersion = 0x0110;
        uint8_t functionalLength = 9; // 7: DFU 1.0, without bcdDFUVersion
        Placement placement = Placement::InInterface;
        bool busyState = true;        // false: the first GETSTATUS after a block already says dfuDNLOAD-IDLE
        bool leavesAfterManifest = false; // leaves the bus right after answering dfuMANIFEST
        unsigned manifestPolls = 1;       // GETSTATUS answers of dfuMANIFEST; 0: the first one already ends it
        bool acceptsEmptyDownload = false; // a zero-length DNLOAD in dfuIDLE manifests an empty image
        Timing timing;
        Faults faults;
        std::shared_ptr<DeviceModel> firmware; // runs after manifestation (+ reset); null: the device again
        Bytes uploadImage;                     // what UPLOAD returns; empty: the last manifested image
    };

    PlainDfuDevice();
    explicit PlainDfuDevice(Config config);

    DeviceDescription description() const override;

    // From any thread.
    Bytes image() const;                                   // blocks of the current download, in order
    std::vector<std::pair<uint16_t, size_t>> blocks() const; // (block number, length) of the current download
    Bytes manifestedImage() const;                          // the image of the last manifestation
    unsigned manifestations() const;

    const Config& config() const { return m_config; }

protected:
    ControlReply download(const Setup& setup, const Bytes& out, Port& port) override;
    ControlReply upload(const Setup& setup, Port& port) override;
    ControlReply manifestStatus(Port& port) override;
    void onReset(Port& port) override;

private:
    bool tolerant() const { return m_config.attributes & DFU_MANIFESTATION_TOLERANT; }

    Config m_config;
    Bytes m_image;
    std::vector<std::pair<uint16_t, size_t>> m_blocks;
    Bytes m_manifested;
    unsigned m_manifestations = 0;
    unsigned m_manifestPollsLeft = 0;
    size_t m_uploadOffset = 0;
    std::chrono::steady_clock::time_point m_manifestUntil;
};

} // namespace UsbEmu
