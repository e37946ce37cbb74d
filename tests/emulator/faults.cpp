/*
 * Selects the faults that fire on a control transfer and works out how long emulated operations
 * take. The factories fill in a pattern, which matches() tests against a transfer, while fire()
 * keeps one counter per fault to pick the right occurrence. The timing functions round partial
 * units up.
 */
#include "faults.h"

namespace UsbEmu {

Fault Fault::on(uint8_t dfuRequest) {
    Fault f;
    f.request = dfuRequest;
    return f;
}

Fault Fault::onCommand(uint8_t dfuseCommand) {
    Fault f;
    f.request = DFU_DNLOAD;
    f.blockNumber = 0;
    f.command = dfuseCommand;
    return f;
}

Fault Fault::onData() {
    Fault f;
    f.request = DFU_DNLOAD;
    f.dataOnly = true;
    return f;
}

bool Fault::matches(const Setup& s, const Bytes& out) const {
    if (s.bmRequestType != 0x21 && s.bmRequestType != 0xA1)
        return false;
    if (request >= 0 && s.bRequest != request)
        return false;
    if (blockNumber >= 0 && s.wValue != blockNumber)
        return false;
    // Negative fields act as wildcards; the emptiness test must come before out[0] is read.
    if (command >= 0 && (s.bRequest != DFU_DNLOAD || s.wValue != 0 || out.empty() || out[0] != command))
        return false;
    if (dataOnly && (s.bRequest != DFU_DNLOAD || s.wValue == 0 || out.empty()))
        return false;
    return true;
}

std::vector<Fault> FaultInjector::fire(const Setup& setup, const Bytes& out) {
    std::vector<Fault> fired;
    for (size_t i = 0; i < m_faults.size(); ++i) {
        if (!m_faults[i].matches(setup, out))
            continue;
        // Counts every match, even one that does not fire, so a fault with occurrence 3 skips two
        // matches and fires once.
        ++m_seen[i];
        if (m_faults[i].occurrence == 0 || m_faults[i].occurrence == m_seen[i])
            fired.push_back(m_faults[i]);
    }
    return fired;
}

uint32_t Timing::eraseTime(uint32_t pageSize) const {
    for (const auto& e : eraseMsByPageSize)
        if (e.first == pageSize)
            return e.second;
    return eraseMs;
}

// Rounds up to whole words, then to whole milliseconds: 2048 bytes at 16 us per word is 8192 us,
// giving 9 ms. The 64-bit product avoids overflow.
uint32_t Timing::writeTime(size_t bytes) const {
    return writeMs + uint32_t((uint64_t((bytes + 3) / 4) * writeUsPerWord + 999) / 1000);
}

// 2048 bytes make 32 packets, so 77 us each gives 2464 us.
std::chrono::microseconds Timing::uploadTime(size_t bytes) const {
    return std::chrono::microseconds(uint64_t((bytes + 63) / 64) * uploadUsPerPacket);
}

Timing Timing::stm32f4() {
    Timing t;
    t.commandMs = 1;
    t.eraseMs = 250;
    t.eraseMsByPageSize = {{16 * 1024, 250}, {64 * 1024, 550}, {128 * 1024, 1000}};
    t.writeUsPerWord = 16;
    t.massEraseMs = 8000;
    t.manifestMs = 0;
    t.uploadUsPerPacket = 77;
    t.takesThatLong = true;
    return t;
}

Timing Timing::reportedInField() {
    Timing t = stm32f4();
    t.commandMs = 100;
    t.writeMs = 0;
    t.writeUsPerWord = 203; // 512 words of a 2 KiB block -> 104 ms
    return t;
}

} // namespace UsbEmu
