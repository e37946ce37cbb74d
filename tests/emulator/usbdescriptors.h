#pragma once
// Raw USB descriptors of an emulated device: the blob Linux exposes in sysfs as
// .../descriptors (device descriptor followed by every full configuration),
// which is what libusb reads instead of asking the device.

#include <cstdint>
#include <string>
#include <vector>

namespace UsbEmu {

using Bytes = std::vector<uint8_t>;

struct DeviceDescriptor {
    uint16_t bcdUSB = 0x0200;
    uint8_t bDeviceClass = 0, bDeviceSubClass = 0, bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 64;
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0x0100;
    uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0;
};

struct AltSetting {
    uint8_t bInterfaceClass = 0, bInterfaceSubClass = 0, bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
    Bytes extra; // class-specific descriptors that follow this interface descriptor
};

struct Interface {
    std::vector<AltSetting> alts; // alts[i] has bAlternateSetting i
};

struct Configuration {
    uint8_t bConfigurationValue = 1;
    uint8_t bmAttributes = 0x80, bMaxPower = 50;
    uint8_t iConfiguration = 0;
    Bytes extra; // descriptors between the configuration and the first interface descriptor
    std::vector<Interface> interfaces;
};

// DFU functional descriptor (type 0x21): 9 bytes, or the 7 bytes of DFU 1.0 (no bcdDFUVersion).
Bytes dfuFunctionalDescriptor(uint8_t bmAttributes, uint16_t wDetachTimeOut, uint16_t wTransferSize,
                              uint16_t bcdDFUVersion, uint8_t length = 9);

Bytes buildDescriptors(const DeviceDescriptor& device, const std::vector<Configuration>& configs);

// UTF-16LE string descriptor of an ASCII text; `extraLength` makes bLength claim more than is sent.
Bytes stringDescriptor(const std::string& ascii, uint8_t extraLength = 0);

void putLe16(Bytes& out, uint16_t value);
void putLe32(Bytes& out, uint32_t value);

} // namespace UsbEmu
