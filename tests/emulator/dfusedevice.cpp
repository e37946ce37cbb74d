/*
 * Emulates a bootloader that speaks DfuSe, with one FlashMemory per alternate setting behind the
 * base class's state machine. download() sorts a DNLOAD into leave, command or data block;
 * commands and blocks are queued as an Operation, which touches the memory or the address pointer
 * only during a later GETSTATUS. upload() answers at once instead. The host has to poll a
 * set-address command to its end before it sends or reads blocks, because blockAddress() counts
 * from m_pointer. A leave ends in manifestStatus(), which takes the device off the bus.
 */
#include "dfusedevice.h"

#include <thread>

namespace UsbEmu {

namespace {

// Needs at least at + 4 bytes in b. The casts come before the shifts so that a high top byte is
// not shifted into the sign bit of an int. The command 21 00 40 00 08 read at 1 gives 0x08004000.
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

// A map's position in the list is its alternate setting number. The first one adds up to 4*16 + 64
// + 7*128 = 1024 KiB.
std::vector<std::string> DfuseDevice::f405Maps() {
    return {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e",
            "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "@Device Feature/0xFFFF0000/01*004 e"};
}

std::vector<std::string> DfuseDevice::f411Maps() {
    return {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"};
}

std::vector<std::string> DfuseDevice::f1Maps() {
    return {"@Internal Flash  /0x08000000/128*002Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
}

std::vector<std::string> DfuseDevice::g431Maps() {
    return {"@Internal Flash   /0x08000000/64*02Kg", "@Option Bytes   /0x1FFF7800/01*40Be",
            "@OTP Memory   /0x1FFF7000/01*01Ke"};
}

DfuseDevice::DfuseDevice() : DfuseDevice(Config{}) {}

// The base class copies its parts of config before the move; after it, only m_config may be read.
DfuseDevice::DfuseDevice(Config config)
    : DfuModeDevice(config.faults, config.timing), m_config(std::move(config)),
      m_readProtected(m_config.readProtected) {
    // With flashMaps set, the real memory differs from the memoryMaps that description()
    // advertises. It needs an entry for each advertised map, as the alternate setting is the index
    // into m_memory.
    for (const std::string& map : m_config.flashMaps.empty() ? m_config.memoryMaps : m_config.flashMaps)
        m_memory.push_back(FlashMemory::fromMap(map));
}

DeviceDescription DfuseDevice::description() const {
    DeviceDescription d;
    d.device.bcdUSB = m_config.bcdUSB;
    d.device.idVendor = m_config.vendor;
    d.device.idProduct = m_config.product;
    d.device.bcdDevice = m_config.bcdDevice;
    d.device.iManufacturer = 1;
    d.device.iProduct = 2;
    d.device.iSerialNumber = 3;
    d.strings = {{1, m_config.manufacturer}, {2, m_config.productName}, {3, m_config.serial}};
    Configuration cfg;
    cfg.bmAttributes = 0xC0;
    Interface itf;
    for (size_t i = 0; i < m_config.memoryMaps.size(); ++i) {
        // Strings 1 to 3 are taken, so the third map (i = 2) becomes string 6.
        const uint8_t index = uint8_t(4 + i);
        itf.alts.push_back(AltSetting{0xFE, 0x01, 0x02, index, {}});
        d.strings[index] = m_config.memoryMaps[i];
    }
    // One functional descriptor after the last alternate setting, as the part sends it.
    if (!itf.alts.empty())
        itf.alts.back().extra = dfuFunctionalDescriptor(m_config.attributes, m_config.detachTimeout,
                                                        m_config.transferSize, m_config.dfuVersion);
    cfg.interfaces.push_back(itf);
    d.configs.push_back(cfg);
    d.refuseOpen = m_config.faults.refuseOpen;
    d.stringLengthExcess = m_config.faults.stringLengthExcess;
    return d;
}

// Does not consult m_readProtected, so a test can look into a protected device. An alternate
// setting without memory makes at() throw.
Bytes DfuseDevice::read(uint8_t alt, uint32_t address, size_t length) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_memory.at(alt).peek(address, length);
}

void DfuseDevice::load(uint8_t alt, uint32_t address, const Bytes& data) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_memory.at(alt).poke(address, data);
}

bool DfuseDevice::isErased(uint8_t alt, uint32_t address, size_t length) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_memory.at(alt).isErased(address, length);
}

void DfuseDevice::setWriteProtected(uint8_t alt, uint32_t address, uint32_t length, bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_memory.at(alt).setWriteProtected(address, length, on);
}

void DfuseDevice::setReadProtected(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_readProtected = on;
}

bool DfuseDevice::readProtected() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_readProtected;
}

FlashMemory DfuseDevice::memory(uint8_t alt) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_memory.at(alt);
}

uint32_t DfuseDevice::addressPointer() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pointer;
}

unsigned DfuseDevice::leaves() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_leaves;
}

uint8_t DfuseDevice::checked(FlashMemory::Result r) const {
    switch (r) {
    case FlashMemory::Result::Ok: return OK;
    case FlashMemory::Result::Unerased: return errPROG;
    case FlashMemory::Result::BadAddress:
    case FlashMemory::Result::NotErasable:
    case FlashMemory::Result::NotWriteable: break;
    }
    return errTARGET;
}

ControlReply DfuseDevice::download(const Setup& s, const Bytes& out, Port& port) {
    if (!downloadState())
        return stall();
    // Tested before wValue, so an empty DNLOAD is a leave whatever its block number.
    if (s.wLength == 0) { // leave: manifest on the next GETSTATUS, then run the firmware
        m_state = dfuMANIFEST_SYNC;
        return ControlReply::ack();
    }
    if (s.wLength > m_config.transferSize)
        return stall();
    if (s.wValue == 0)
        return command(out, port);
    if (s.wValue == 1)
        return stall();

    const uint32_t address = blockAddress(s.wValue);
    const uint8_t alt = m_alt;
    // The function runs in a later GETSTATUS, so it holds its own copy of the payload, address and
    // alternate setting. Protection is checked then too: the DNLOAD itself is acknowledged and
    // errVENDOR appears in the status.
    begin(Operation{m_timing.writeTime(out.size()), [this, alt, address, out]() -> uint8_t {
                        if (m_readProtected)
                            return errVENDOR;
                        return checked(m_memory[alt].program(address, out, m_config.strictProgramming));
                    }, nullptr});
    return ControlReply::ack();
}

// Block 2 lies at the address pointer; callers deal with blocks 0 and 1 themselves. With the
// pointer at 0x08004000 and a size of 2048, block 5 starts at 0x08004000 + 3 * 0x800 = 0x08005800.
uint32_t DfuseDevice::blockAddress(uint16_t block) const {
    const uint32_t size = m_config.placementSize ? m_config.placementSize : m_config.transferSize;
    return m_pointer + uint32_t(block - 2) * size;
}

// Reads out[0] without a size check and relies on download() having handled the empty DNLOAD.
ControlReply DfuseDevice::command(const Bytes& out, Port&) {
    const uint8_t alt = m_alt;
    if (out[0] == DFUSE_SET_ADDRESS && out.size() == 5) {
        const uint32_t address = le32(out, 1);
        begin(Operation{m_timing.commandMs, [this, alt, address]() -> uint8_t {
                            if (m_readProtected)
                                return errVENDOR;
                            if (!m_memory[alt].find(address))
                                return errTARGET;
                            // Reached only for an address inside the memory, so a rejected one
                            // leaves the old pointer in force.
                            m_pointer = address;
                            m_staleNext = m_config.staleFirstUpload;
                            return OK;
                        }, nullptr});
        return ControlReply::ack();
    }
    if (out[0] == DFUSE_ERASE && out.size() == 5) {
        const uint32_t address = le32(out, 1);
        // Looked up here only for the poll timeout; an unknown address is still queued, and
        // erasePage() decides the status.
        const MemorySegment* seg = m_memory[alt].find(address);
        begin(Operation{m_timing.eraseTime(seg ? seg->pageSize : 0), [this, alt, address]() -> uint8_t {
                            if (m_readProtected)
                                return errVENDOR;
                            return checked(m_memory[alt].erasePage(address));
                        }, nullptr});
        return ControlReply::ack();
    }
    if (out[0] == DFUSE_ERASE && out.size() == 1) {
        begin(Operation{m_timing.massEraseMs, [this, alt]() -> uint8_t {
                            if (m_readProtected)
                                return errVENDOR;
                            m_memory[alt].eraseAll();
                            return OK;
                        }, nullptr});
        return ControlReply::ack();
    }
    if (out[0] == DFUSE_READ_UNPROTECT && out.size() == 1) {
        // Erases everything, lifts the protection and resets the chip right after the
        // first GETSTATUS: the host never sees the end of it.
        begin(Operation{m_timing.massEraseMs, nullptr, [this](Port& p) {
                            for (FlashMemory& m : m_memory)
                                m.eraseAll();
                            // The same model object comes back after the replug, so the erased
                            // memory and the lifted protection last.
                            m_readProtected = false;
                            p.replug(p.self(), std::chrono::milliseconds(0));
                        }});
        return ControlReply::ack();
    }
    return stall(errSTALLEDPKT);
}

ControlReply DfuseDevice::upload(const Setup& s, Port&) {
    // dfuDNLOAD_IDLE is refused as well, so after a download the host must send ABORT before it
    // can read.
    if (m_state != dfuIDLE && m_state != dfuUPLOAD_IDLE)
        return stall();
    if (s.wValue == 1 || s.wLength > m_config.transferSize)
        return stall();
    if (m_readProtected)
        return stall(errVENDOR);
    Bytes data;
    if (s.wValue == 0) {
        data = {DFUSE_GET_COMMANDS, DFUSE_SET_ADDRESS, DFUSE_ERASE, DFUSE_READ_UNPROTECT};
    } else if (m_staleNext) {
        // One data upload per set-address command repeats the previous answer, cut or padded with
        // 0xFF to wLength; m_readEnd does not move.
        m_staleNext = false;
        data = m_lastUpload;
        data.resize(s.wLength, 0xFF);
        m_lastUpload = data;
    } else {
        const uint32_t address =
            m_config.uploadIgnoresAddress && m_readEnd ? *m_readEnd : blockAddress(s.wValue);
        std::optional<Bytes> bytes = m_memory[m_alt].read(address, s.wLength);
        if (!bytes)
            return stall(errTARGET);
        data = std::move(*bytes);
        m_readEnd = address + uint32_t(data.size());
        m_lastUpload = data;
    }
    // For a wLength of 2048, 512 bytes lead to dfuIDLE and 2048 to dfuUPLOAD_IDLE.
    m_state = data.size() < s.wLength ? dfuIDLE : dfuUPLOAD_IDLE; // a short frame ends the upload
    // Sleeps with m_mutex held, so inspection calls from other threads wait this long too.
    std::this_thread::sleep_for(m_timing.uploadTime(data.size())); // the data stage's bus time
    return ControlReply::ack(std::move(data));
}

ControlReply DfuseDevice::manifestStatus(Port& port) {
    if (m_state != dfuMANIFEST_SYNC)
        return statusReply();
    m_state = dfuMANIFEST;
    // Built before the replug below, which may run attached() and overwrite m_state; the host has
    // to see dfuMANIFEST.
    const ControlReply r = statusReply(m_timing.manifestMs);
    ++m_leaves;
    // The reply still reaches the host; then the part jumps to the address pointer.
    if (m_config.firmware)
        port.replug(m_config.firmware, m_config.leaveDelay);
    else
        port.unplug();
    return r;
}

} // namespace UsbEmu
