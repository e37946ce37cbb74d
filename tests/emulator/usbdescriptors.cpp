#include "usbdescriptors.h"

#include <stdexcept>

namespace UsbEmu {

void putLe16(Bytes& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void putLe32(Bytes& out, uint32_t value) {
    putLe16(out, uint16_t(value));
    putLe16(out, uint16_t(value >> 16));
}

Bytes dfuFunctionalDescriptor(uint8_t bmAttributes, uint16_t wDetachTimeOut, uint16_t wTransferSize,
                              uint16_t bcdDFUVersion, uint8_t length) {
    Bytes b{length, 0x21, bmAttributes};
    putLe16(b, wDetachTimeOut);
    putLe16(b, wTransferSize);
    if (length >= 9)
        putLe16(b, bcdDFUVersion);
    b.resize(length, 0);
    return b;
}

Bytes buildDescriptors(const DeviceDescriptor& d, const std::vector<Configuration>& configs) {
    Bytes out{18, 0x01};
    putLe16(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    putLe16(out, d.idVendor);
    putLe16(out, d.idProduct);
    putLe16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, uint8_t(configs.size())});

    for (const Configuration& c : configs) {
        Bytes body = c.extra;
        for (size_t i = 0; i < c.interfaces.size(); ++i) {
            const Interface& itf = c.interfaces[i];
            for (size_t a = 0; a < itf.alts.size(); ++a) {
                const AltSetting& alt = itf.alts[a];
                body.insert(body.end(), {9, 0x04, uint8_t(i), uint8_t(a), 0 /* bNumEndpoints */,
                                         alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol,
                                         alt.iInterface});
                body.insert(body.end(), alt.extra.begin(), alt.extra.end());
            }
        }
        const size_t total = 9 + body.size();
        if (total > 0xFFFF)
            throw std::length_error("configuration descriptor too large");
        out.insert(out.end(), {9, 0x02});
        putLe16(out, uint16_t(total));
        out.insert(out.end(), {uint8_t(c.interfaces.size()), c.bConfigurationValue, c.iConfiguration,
                               c.bmAttributes, c.bMaxPower});
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

Bytes stringDescriptor(const std::string& ascii, uint8_t extraLength) {
    if (2 + 2 * ascii.size() + extraLength > 255)
        throw std::length_error("string descriptor too long");
    Bytes b{uint8_t(2 + 2 * ascii.size() + extraLength), 0x03};
    for (char c : ascii)
        putLe16(b, uint8_t(c));
    return b;
}

} // namespace UsbEmu
