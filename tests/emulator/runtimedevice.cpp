/*
 * Emulates a running application that offers a DFU run-time interface and can be sent into DFU
 * mode. control() first lets injected faults act, then answers DETACH, GETSTATUS and GETSTATE for
 * the one DFU interface. An accepted DETACH sets appDETACH and a deadline; reenumerate() then runs
 * at once with DFU_WILL_DETACH, or from reset() if that comes in time. m_mutex guards the state,
 * the counter and the injector, and is recursive, so a call that comes back into the model on the
 * same thread does not block.
 */
#include "runtimedevice.h"

namespace UsbEmu {

RuntimeDevice::RuntimeDevice() : RuntimeDevice(Config{}) {}

// The initializers of m_injector and m_state read m_config, which works because m_config is
// declared before them. Reordering the members would make them read an unbuilt object.
RuntimeDevice::RuntimeDevice(Config config)
    : m_config(std::move(config)), m_injector(m_config.faults.transfers), m_state(m_config.reportedState) {}

DeviceDescription RuntimeDevice::description() const {
    DeviceDescription d;
    d.device.bcdUSB = m_config.bcdUSB;
    d.device.idVendor = m_config.vendor;
    d.device.idProduct = m_config.product;
    d.device.bcdDevice = m_config.bcdDevice;
    d.device.iManufacturer = 1;
    d.device.iProduct = 2;
    d.device.iSerialNumber = 3;
    d.strings = {{1, m_config.manufacturer}, {2, m_config.productName}, {3, m_config.serial}, {4, "DFU"}};
    Configuration cfg;
    // The fillers push the DFU interface to the wanted number: with dfuInterface 2, interfaces 0
    // and 1 are vendor-specific and 2 is DFU, the number control() compares with wIndex.
    for (uint8_t i = 0; i < m_config.dfuInterface; ++i)
        cfg.interfaces.push_back(Interface{{AltSetting{0xFF, 0x00, 0x00, 0, {}}}});
    cfg.interfaces.push_back(Interface{{AltSetting{
        0xFE, 0x01, 0x01, 4,
        dfuFunctionalDescriptor(m_config.attributes, m_config.detachTimeout, m_config.transferSize,
                                m_config.dfuVersion)}}});
    d.configs.push_back(cfg);
    d.refuseOpen = m_config.faults.refuseOpen;
    d.stringLengthExcess = m_config.faults.stringLengthExcess;
    return d;
}

// Drops an appDETACH left from before, so a device that comes back in run-time mode can be
// detached again. m_detaches is kept and counts across re-enumerations.
void RuntimeDevice::attached() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_state = m_config.reportedState;
}

uint8_t RuntimeDevice::state() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state;
}

unsigned RuntimeDevice::detaches() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_detaches;
}

void RuntimeDevice::addFault(const Fault& fault) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_injector.add(fault);
}

ControlReply RuntimeDevice::control(const Setup& s, const Bytes& out, Port& port) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::optional<uint8_t> shortLength;
    // Faults act before the request is checked, so they also hit requests that would stall anyway.
    // The first one that ends the request hides those after it.
    for (const Fault& f : m_injector.fire(s, out)) {
        switch (f.action) {
        case Fault::Action::Stall: return ControlReply::stall();
        case Fault::Action::NoReply: return ControlReply::noReply();
        case Fault::Action::Vanish: port.unplug(); return ControlReply::noReply();
        case Fault::Action::BusError: return ControlReply::busError();
        // There is no reply to cut yet, so the length is kept until the end. If several such
        // faults fire, the last one counts.
        case Fault::Action::ShortReply: shortLength = f.length; break;
        default: break; // the download faults have no meaning here
        }
    }
    // Class requests to an interface: 0x21 goes from host to device, 0xA1 from device to host.
    const bool classOut = s.bmRequestType == 0x21, classIn = s.bmRequestType == 0xA1;
    if ((!classOut && !classIn) || s.wIndex != m_config.dfuInterface)
        return ControlReply::stall();

    ControlReply r = ControlReply::stall();
    // A second DETACH, or one sent while reportedState is not appIDLE, falls through to the stall.
    if (classOut && s.bRequest == DFU_DETACH && m_state == appIDLE) {
        m_state = appDETACH;
        ++m_detaches;
        // The deadline comes from the time-out the host sends in wValue; detachTimeout in the
        // configuration is only advertised in the descriptor.
        m_detachDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.wValue);
        if (m_config.attributes & DFU_WILL_DETACH)
            reenumerate(port); // the DETACH itself still completes
        r = ControlReply::ack();
    } else if (classIn && s.bRequest == DFU_GETSTATUS && !m_config.getStatusStalls) {
        // Six bytes: status, a three-byte poll time-out of 0, state, string index.
        r = ControlReply::ack({m_config.reportedStatus, 0, 0, 0, m_state, 0});
    } else if (classIn && s.bRequest == DFU_GETSTATE && !m_config.getStatusStalls) {
        r = ControlReply::ack({m_state});
    }
    if (shortLength && r.data.size() > *shortLength)
        r.data.resize(*shortLength);
    return r;
}

void RuntimeDevice::reset(Port& port) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != appDETACH)
        return;
    // A late reset leaves the device on the bus in run-time mode, and the host has to send DETACH
    // again.
    if (std::chrono::steady_clock::now() > m_detachDeadline) {
        m_state = appIDLE; // the detach time-out ran out first
        return;
    }
    reenumerate(port);
}

void RuntimeDevice::reenumerate(Port& port) {
    switch (m_config.comeback) {
    case Comeback::DfuMode:
        // Without a dfuMode model there is nothing to come back as, so this case ends like
        // Comeback::Never.
        if (m_config.dfuMode)
            port.replug(m_config.dfuMode, m_config.reenumerationDelay);
        else
            port.unplug();
        break;
    case Comeback::RuntimeMode: port.replug(port.self(), m_config.reenumerationDelay); break;
    case Comeback::Never: port.unplug(); break;
    }
}

} // namespace UsbEmu
