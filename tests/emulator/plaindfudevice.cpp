/*
 * Emulates a device already in DFU mode that joins downloaded blocks into one image in the order
 * they arrive. download() wraps the append in an operation it hands to begin(), and an empty
 * DNLOAD only moves the state to dfuMANIFEST_SYNC. The next manifestStatus() copies m_image to
 * m_manifested, which upload() serves when the configuration has no uploadImage of its own. Test
 * threads read the results through getters that take m_mutex and return copies.
 */
#include "plaindfudevice.h"

#include <algorithm>

namespace UsbEmu {

PlainDfuDevice::PlainDfuDevice() : PlainDfuDevice(Config{}) {}

// The base class is built before m_config, so config.faults and config.timing are read while
// config is still whole. After the move only m_config holds the settings, so the body must read
// from there.
PlainDfuDevice::PlainDfuDevice(Config config)
    : DfuModeDevice(config.faults, config.timing), m_config(std::move(config)) {
    // The member is inherited and cannot be named in the initializer list, so it is set here.
    m_busyState = m_config.busyState;
}

DeviceDescription PlainDfuDevice::description() const {
    DeviceDescription d;
    d.device.bcdUSB = m_config.bcdUSB;
    d.device.bMaxPacketSize0 = m_config.maxPacketSize0;
    d.device.idVendor = m_config.vendor;
    d.device.idProduct = m_config.product;
    d.device.bcdDevice = m_config.bcdDevice;
    d.device.iManufacturer = 1;
    d.device.iProduct = 2;
    d.device.iSerialNumber = 3;
    d.strings = {{1, m_config.manufacturer}, {2, m_config.productName}, {3, m_config.serial}};
    const Bytes functional = dfuFunctionalDescriptor(m_config.attributes, m_config.detachTimeout,
                                                     m_config.transferSize, m_config.dfuVersion,
                                                     m_config.functionalLength);
    Configuration cfg;
    Interface itf;
    for (size_t i = 0; i < m_config.altNames.size(); ++i) {
        // String indexes 1 to 3 belong to manufacturer, product and serial, so the names start at
        // 4: two alternate settings get 4 and 5. The index is one byte, which leaves room for 252
        // names.
        const uint8_t index = uint8_t(4 + i);
        itf.alts.push_back(AltSetting{0xFE, 0x01, 0x02, index, {}});
        d.strings[index] = m_config.altNames[i];
    }
    switch (m_config.placement) {
    case Placement::InConfiguration: cfg.extra = functional; break;
    case Placement::InInterface:
        // front() on an empty vector is undefined. Without alternate settings the functional
        // descriptor is therefore published nowhere.
        if (!itf.alts.empty())
            itf.alts.front().extra = functional;
        break;
    case Placement::OnRequestOnly: d.functionalOnRequest = functional; break;
    case Placement::Absent: break;
    }
    cfg.interfaces.push_back(itf);
    d.configs.push_back(cfg);
    d.refuseOpen = m_config.faults.refuseOpen;
    d.stringLengthExcess = m_config.faults.stringLengthExcess;
    return d;
}

Bytes PlainDfuDevice::image() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_image;
}

std::vector<std::pair<uint16_t, size_t>> PlainDfuDevice::blocks() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_blocks;
}

Bytes PlainDfuDevice::manifestedImage() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_manifested;
}

unsigned PlainDfuDevice::manifestations() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_manifestations;
}

ControlReply PlainDfuDevice::download(const Setup& s, const Bytes& out, Port&) {
    if (!downloadState() || !(m_config.attributes & DFU_CAN_DOWNLOAD))
        return stall();
    // Length zero marks the end of the data. In dfuIDLE no block has come before it, so whatever
    // image is left from an earlier download has to be dropped first, or that old image would be
    // manifested again.
    if (s.wLength == 0) {
        if (m_state == dfuIDLE) {
            if (!m_config.acceptsEmptyDownload)
                return stall(); // nothing to manifest
            m_image.clear();
            m_blocks.clear();
        }
        m_state = dfuMANIFEST_SYNC;
        return ControlReply::ack();
    }
    // With largestBlock 0 the limit is transferSize: at the default 1024, a block of 1024 bytes
    // passes and one of 1025 stalls.
    if (s.wLength > (m_config.largestBlock ? m_config.largestBlock : m_config.transferSize))
        return stall();
    if (m_state == dfuIDLE) { // a new download
        m_image.clear();
        m_blocks.clear();
    }
    const uint16_t block = s.wValue;
    // The lambda owns copies of the block number and the data, so it does not depend on the
    // request's buffer when it runs. The number is only recorded: blocks 5 and then 3 are stored
    // in that order, with no gap or sorting.
    begin(Operation{m_timing.writeTime(out.size()), [this, block, out]() -> uint8_t {
                        m_image.insert(m_image.end(), out.begin(), out.end());
                        m_blocks.emplace_back(block, out.size());
                        return OK;
                    }, nullptr});
    return ControlReply::ack();
}

ControlReply PlainDfuDevice::upload(const Setup& s, Port&) {
    if ((m_state != dfuIDLE && m_state != dfuUPLOAD_IDLE) || !(m_config.attributes & DFU_CAN_UPLOAD) ||
        s.wLength > m_config.transferSize)
        return stall();
    // An upload that starts from dfuIDLE begins at the first byte again; one that continues from
    // dfuUPLOAD_IDLE keeps its offset. The block number the host sends is not looked at.
    if (m_state == dfuIDLE)
        m_uploadOffset = 0;
    const Bytes& source = m_config.uploadImage.empty() ? m_manifested : m_config.uploadImage;
    // The inner min keeps the unsigned subtraction from wrapping once the offset reaches the end.
    // For a source of 1500 bytes read 1024 at a time, n is 1024 and then 476.
    const size_t n = std::min<size_t>(s.wLength, source.size() - std::min(m_uploadOffset, source.size()));
    Bytes data(source.begin() + long(m_uploadOffset), source.begin() + long(m_uploadOffset + n));
    m_uploadOffset += n;
    // A source that is an exact multiple of the request size needs one more request: 2048 bytes
    // give two full frames of 1024, then an empty one that returns to dfuIDLE.
    m_state = n < s.wLength ? dfuIDLE : dfuUPLOAD_IDLE; // a short frame ends the upload
    return ControlReply::ack(std::move(data));
}

ControlReply PlainDfuDevice::manifestStatus(Port& port) {
    const auto now = std::chrono::steady_clock::now();
    if (m_state == dfuMANIFEST_SYNC) {
        // With manifestPolls 3 this answer is the first dfuMANIFEST and two are left to count down
        // below, so the fourth GETSTATUS reports the final state. With 0 the final state is
        // reported here at once.
        m_state = m_config.manifestPolls > 0 ? dfuMANIFEST : (tolerant() ? dfuIDLE : dfuMANIFEST_WAIT_RESET);
        m_manifested = m_image;
        ++m_manifestations;
        m_manifestPollsLeft = m_config.manifestPolls > 0 ? m_config.manifestPolls - 1 : 0;
        m_manifestUntil = now + std::chrono::milliseconds(m_timing.manifestMs);
        // The reply is composed before the port is asked to replace or drop the device, so it
        // carries the state chosen above.
        const ControlReply r = statusReply(m_timing.manifestMs);
        if (m_config.leavesAfterManifest) {
            if (m_config.firmware)
                port.replug(m_config.firmware, std::chrono::milliseconds(0));
            else
                port.unplug();
        }
        return r;
    }
    if (m_state == dfuMANIFEST) {
        // While the real time runs, the answer is the time still left and no poll is counted off.
        // The cast cuts fractions, so 0.4 ms would become 0; the minimum of 1 keeps the host
        // waiting.
        if (m_timing.takesThatLong && now < m_manifestUntil) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_manifestUntil - now).count();
            return statusReply(uint32_t(std::max<long long>(1, left)));
        }
        if (m_manifestPollsLeft > 0) {
            --m_manifestPollsLeft;
            return statusReply(m_timing.manifestMs);
        }
        m_state = tolerant() ? dfuIDLE : dfuMANIFEST_WAIT_RESET;
    }
    return statusReply();
}

void PlainDfuDevice::onReset(Port& port) {
    if (m_state == dfuMANIFEST_WAIT_RESET) { // the new firmware starts
        // Without firmware the device passes itself to replug() and so returns as the same model.
        // The base class's reset handling is skipped on this path.
        port.replug(m_config.firmware ? m_config.firmware : port.self(), std::chrono::milliseconds(0));
        return;
    }
    DfuModeDevice::onReset(port);
}

} // namespace UsbEmu
