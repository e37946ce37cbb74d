/*
 * Walks the devices libusb lists, finds the DFU functional descriptor of each configuration,
 * settles a DFU version from it and turns the DFU alternate settings that pass the filters into
 * DfuInterface records. The filters are public fields to be set before find(), which hands each
 * device to probeDevice() with one shared result list. Filters on path, configuration, indexes and
 * ids are applied before a device is opened for its strings; names and serials are compared last
 * because they need an open device. A device that cannot be opened is logged and noted in
 * openFailure, and the search goes on.
 */
#include "dfufinder.h"

#include "format.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace FwUpd {

namespace {

constexpr uint8_t kDfuFunctionalType = 0x21;
constexpr uint8_t kDfuInterfaceClass = 0xFE;
constexpr uint8_t kDfuInterfaceSubClass = 0x01;
constexpr uint16_t kDfuseVersion = 0x011A;
constexpr uint16_t kDfuVersion10 = 0x0100;
constexpr uint16_t kDfuVersion11 = 0x0110;
constexpr unsigned kGetDescriptorTimeoutMs = 1000;
constexpr int kMaxPortNumbers = 8;
constexpr int kStringBufferSize = 253;
const char* const kUnknownString = "UNKNOWN";

// libusb's lists, descriptors and handles, freed however the probe ends (a log receiver may throw).
struct DeviceListFree {
    // The 1 drops the list's reference to each device as well; a record outlives this because the
    // DfuInterface constructor takes a reference of its own.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFree>;
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigFree>;
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleClose>;

// Opens the device for a few requests; null when it cannot be opened (result in openResult).
DeviceHandle openBriefly(libusb_device* device, int* openResult = nullptr)
{
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(device, &handle);
    if (openResult)
        *openResult = rc;
    // A unique_ptr holding null does not call its deleter, so a failed open leaves nothing to
    // close.
    return DeviceHandle(rc == 0 ? handle : nullptr);
}

// The protocol byte is not looked at, so runtime and DFU-mode settings both pass; probeDevice()
// tells them apart.
bool isDfuSetting(const libusb_interface_descriptor& setting)
{
    return setting.bInterfaceClass == kDfuInterfaceClass && setting.bInterfaceSubClass == kDfuInterfaceSubClass;
}

std::string readStringOrUnknown(libusb_device_handle* handle, uint8_t index)
{
    // Index 0 means the device has no such string. UNKNOWN is an ordinary result for the caller,
    // so name and serial filters are compared with that word too.
    if (index == 0)
        return kUnknownString;
    unsigned char buffer[kStringBufferSize + 1] = {};
    const int length = libusb_get_string_descriptor_ascii(handle, index, buffer, kStringBufferSize);
    if (length <= 0)
        return kUnknownString;
    return std::string(reinterpret_cast<const char*>(buffer), size_t(length));
}

} // namespace

DfuFinder::DfuFinder(std::shared_ptr<Context> context) : m_context(std::move(context)) { reset(); }

void DfuFinder::reset()
{
    path.clear();
    runtimeIds = VidPid();
    dfuIds = VidPid();
    // The filters count as set from 0 upwards, since 0 is a valid index, so "any" has to be
    // negative.
    configuration = -1;
    interfaceIndex = -1;
    altIndex = -1;
    altName.clear();
    runtimeSerial.clear();
    dfuSerial.clear();
    dfuModeOnly = false;
}

DfuInterfaceList DfuFinder::find()
{
    // Cleared for each search, so an error from an earlier one does not linger.
    openFailure = 0;
    DfuInterfaceList result;
    libusb_device** listed = nullptr;
    // On failure the count is negative and the list stays null, so the loop does not run and the
    // result is empty.
    const ssize_t count = libusb_get_device_list(context()->usbContext(), &listed);
    const DeviceList devices(listed);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices.get()[i];
        // A device without a port path has an empty one, which never equals a filter that is set.
        if (!path.empty() && devicePath(device) != path)
            continue;
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0)
            continue;
        probeDevice(device, descriptor, result);
    }
    return result;
}

std::string DfuFinder::devicePath(libusb_device* device)
{
    uint8_t ports[kMaxPortNumbers];
    // libusb reports a port chain longer than the buffer as an error, which gives an empty path
    // just like a device without ports.
    const int count = libusb_get_port_numbers(device, ports, kMaxPortNumbers);
    if (count <= 0)
        return std::string();
    std::string text = std::to_string(libusb_get_bus_number(device)) + "-" + std::to_string(ports[0]);
    for (int i = 1; i < count; ++i)
        text += "." + std::to_string(ports[i]);
    return text;
}

int DfuFinder::findDescriptor(const uint8_t* list, int length, uint8_t type, uint8_t* out, int outSize)
{
    // Each step reads a length byte and a type byte, so at least two must remain; the test after
    // each advance keeps the same rule.
    if (length <= 1)
        return -1;
    int position = 0;
    for (;;) {
        const int descriptorLength = list[position];
        // A zero length would never move the position on, and the loop would not end.
        if (descriptorLength == 0) {
            context()->logText(LogLevel::Warning, "Invalid descriptor list");
            return -1;
        }
        if (list[position + 1] == type) {
            // The copy is held to the descriptor, the caller's buffer and the bytes left: a
            // descriptor that claims 9 bytes with 7 left gives 7.
            const int count = std::min({descriptorLength, outSize, length - position});
            std::memcpy(out, list + position, size_t(count));
            return count;
        }
        position += descriptorLength;
        if (position + 1 >= length)
            return -1;
    }
}

void DfuFinder::probeDevice(libusb_device* device, const libusb_device_descriptor& descriptor, DfuInterfaceList& result)
{
    const VidPid deviceIds{descriptor.idVendor, descriptor.idProduct};

    for (int configIndex = 0; configIndex < descriptor.bNumConfigurations; ++configIndex) {
        DfuFunctionalDescriptor functional;
        libusb_config_descriptor* read = nullptr;
        if (libusb_get_config_descriptor(device, uint8_t(configIndex), &read) != 0)
            return; // later configurations are not tried either
        const ConfigDescriptor config(read);
        // The filter is compared with the configuration's own value, not with its position in this
        // loop.
        if (configuration >= 0 && configuration != config->bConfigurationValue)
            continue;

        // Where is the functional descriptor: configuration extras, a DFU setting's extras, or the device?
        uint8_t buffer[kDfuFunctionalDescriptorSize] = {};
        // The first match serves all DFU settings of this configuration. The extras of single
        // settings are searched only when the configuration's own have none.
        int found = findDescriptor(config->extra, config->extra_length, kDfuFunctionalType, buffer, sizeof buffer);
        bool sawDfuSetting = false;
        for (int i = 0; found < 0 && i < config->bNumInterfaces; ++i) {
            const libusb_interface& iface = config->interface[i];
            for (int a = 0; found < 0 && a < iface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = iface.altsetting[a];
                if (!isDfuSetting(setting))
                    continue;
                // Matters only when the search finds nothing: it separates a configuration without
                // DFU, which is skipped, from one whose device must be asked for the descriptor.
                sawDfuSetting = true;
                found = findDescriptor(setting.extra, setting.extra_length, kDfuFunctionalType, buffer, sizeof buffer);
            }
        }
        if (found >= 0) {
            functional.parse(buffer, found);
        } else if (!sawDfuSetting) {
            continue;
        } else {
            // Stays -1 when the device cannot be opened, so that case takes the same fallback as a
            // failed request.
            int rc = -1;
            if (const DeviceHandle handle = openBriefly(device))
                rc = libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                             uint16_t(kDfuFunctionalType << 8), 0, buffer, sizeof buffer,
                                             kGetDescriptorTimeoutMs);
            if (rc >= 0) {
                functional.parse(buffer, rc);
            } else {
                context()->logText(LogLevel::Warning, "Device has DFU interface, but has no DFU functional descriptor");
                functional.clear();
                // Steers the fallback into the 7-byte branch below, which makes it DFU 1.0.
                functional.bLength = 7;
            }
        }

        // Settle the DFU version from the descriptor's length.
        if (functional.bLength == 7) {
            context()->logText(LogLevel::Info, "Deducing device DFU version from functional descriptor length");
            // Length, type, attributes and two 16-bit fields fill the seven bytes (1+1+1+2+2),
            // leaving no room for bcdDFUVersion.
            functional.bcdDFUVersion = kDfuVersion10;
        } else if (functional.bLength < kDfuFunctionalDescriptorSize) {
            // bLength is what the descriptor claims, not the number of bytes copied. Other short
            // lengths, such as 5, land here.
            context()->logText(LogLevel::Warning, "Error obtaining DFU functional descriptor. Please report this as a bug!");
            context()->logText(LogLevel::Warning, "Assuming DFU version 1.0");
            context()->logText(LogLevel::Warning, "Transfer size can not be detected");
            functional.bcdDFUVersion = kDfuVersion10;
            functional.wTransferSize = 0;
        }

        for (int i = 0; i < config->bNumInterfaces; ++i) {
            // This filter and altIndex are positions in libusb's arrays; the record stores the
            // numbers from the descriptor, which may differ.
            if (interfaceIndex >= 0 && interfaceIndex != i)
                continue;
            const libusb_interface& iface = config->interface[i];
            for (int a = 0; a < iface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = iface.altsetting[a];
                if (!isDfuSetting(setting))
                    continue;

                // Protocol 2 is DFU mode by the standard. The other two cases accept a different
                // protocol: 0 with version 0x011A, and 1 for the device 1FC9:000C. A setting with
                // protocol 1 on another device counts as runtime.
                const bool dfuMode = (functional.bcdDFUVersion == kDfuseVersion && setting.bInterfaceProtocol == 0) ||
                                     (deviceIds.vendor == 0x1FC9 && deviceIds.product == 0x000C &&
                                      setting.bInterfaceProtocol == 1) ||
                                     setting.bInterfaceProtocol == 2;
                if (dfuMode) {
                    // altIndex narrows DFU-mode settings only; a runtime setting is judged by
                    // runtimeIds and dropped outright under dfuModeOnly.
                    if ((altIndex >= 0 && altIndex != a) || !deviceIds.matches(dfuIds))
                        continue;
                } else if (dfuModeOnly || !deviceIds.matches(runtimeIds)) {
                    continue;
                }

                int openResult = 0;
                DeviceHandle handle = openBriefly(device, &openResult);
                if (!handle) {
                    // Falls back to a general error so that openFailure is nonzero after any
                    // failed open.
                    openFailure = openResult < 0 ? openResult : LIBUSB_ERROR_OTHER;
                    context()->logf(LogLevel::Warning,
                                    "Cannot open DFU device %04x:%04x \nPlease check that you have installed the correct driver.",
                                    descriptor.idVendor, descriptor.idProduct);
                    const std::string hint = openFailureHint(kHostOs, openResult, deviceIds);
                    if (!hint.empty())
                        context()->logText(LogLevel::Warning, hint);
                    break; // the remaining settings of this interface are not examined
                }
                std::string interfaceString = readStringOrUnknown(handle.get(), setting.iInterface);
                std::string serialString = readStringOrUnknown(handle.get(), descriptor.iSerialNumber);
                handle.reset();

                if (dfuMode) {
                    // The name filter applies in DFU mode only, and each mode has its own serial
                    // filter.
                    if ((!altName.empty() && altName != interfaceString) || (!dfuSerial.empty() && dfuSerial != serialString))
                        continue;
                } else if (!runtimeSerial.empty() && runtimeSerial != serialString) {
                    continue;
                }

                auto record = std::make_shared<DfuInterface>(m_context, device);
                record->functional = functional;
                record->quirks = dfuQuirks(descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice);
                record->ids = deviceIds;
                record->bcdDevice = descriptor.bcdDevice;
                record->configuration = config->bConfigurationValue;
                record->interfaceNumber = setting.bInterfaceNumber;
                record->altSetting = setting.bAlternateSetting;
                record->deviceAddress = libusb_get_device_address(device);
                record->busNumber = libusb_get_bus_number(device);
                record->altName = std::move(interfaceString);
                record->serial = std::move(serialString);
                record->flags = dfuMode ? 1 : 0;
                // Changes the record's copy only, after the mode was decided from the detected
                // version.
                if (record->quirks & DfuQuirk::Version11)
                    record->functional.bcdDFUVersion = kDfuVersion11;
                record->maxPacketSize0 = descriptor.bMaxPacketSize0;
                result.push_back(std::move(record));
            }
        }
    }
}

} // namespace FwUpd
