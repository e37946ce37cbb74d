#pragma once
// A device running its application with a DFU run-time interface (protocol 1). DETACH moves
// it to appDETACH; a USB reset within the detach time-out (or, with will-detach, the device
// by itself right away) makes it leave the bus and re-enumerate as `dfuMode` after
// `reenumerationDelay`, or come back in run-time mode, or not come back at all.
//
//   auto stm32 = std::make_shared<DfuseDevice>();
//   RuntimeDevice::Config rt;
//   rt.dfuMode = stm32;
//   bus.plug(std::make_shared<RuntimeDevice>(rt));
//   ... detach + reset ... now stm32 is on the bus (same Bus::DeviceId, new address)

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "devicemodel.h"
#include "dfuconstants.h"
#include "faults.h"

namespace UsbEmu {

class RuntimeDevice : public DeviceModel {
public:
    enum class Comeback { DfuMode, RuntimeMode, Never };

    struct Config {
        uint16_t vendor = 0x0483, product = 0x5740;
        uint16_t bcdUSB = 0x0200, bcdDevice = 0x0200;
        std::string manufacturer = "MERRIDEX";
        std::string productName = "MERRIDEX";
        std::string serial = "3276375E3036";
        uint8_t dfuInterface = 0;     // number of vendor-specific interfaces in front of the DFU one
        uint8_t attributes = DFU_CAN_DOWNLOAD | DFU_CAN_UPLOAD; // add DFU_WILL_DETACH to leave without reset
        uint16_t detachTimeout = 1000;
        uint16_t transferSize = 2048;
        uint16_t dfuVersion = 0x011A;
        bool getStatusStalls = false; // no DFU_GETSTATUS support (LIBUSB_ERROR_PIPE)
        uint8_t reportedState = appIDLE; // the state GETSTATUS reports until DETACH (a DFU state: a confused device)
        uint8_t reportedStatus = OK;
        std::shared_ptr<DeviceModel> dfuMode; // what it re-enumerates as (Comeback::DfuMode)
        Comeback comeback = Comeback::DfuMode;
        std::chrono::milliseconds reenumerationDelay{0};
        Faults faults; // transfer faults, refuseOpen, stringLengthExcess
    };

    RuntimeDevice();
    explicit RuntimeDevice(Config config);

    DeviceDescription description() const override;
    void attached() override;
    ControlReply control(const Setup& setup, const Bytes& out, Port& port) override;
    void reset(Port& port) override;

    // From any thread.
    uint8_t state() const;
    unsigned detaches() const;
    void addFault(const Fault& fault);

    const Config& config() const { return m_config; }

private:
    void reenumerate(Port& port);

    mutable std::recursive_mutex m_mutex;
    Config m_config;
    FaultInjector m_injector;
    uint8_t m_state = appIDLE;
    unsigned m_detaches = 0;
    std::chrono::steady_clock::time_point m_detachDeadline;
};

} // namespace UsbEmu
