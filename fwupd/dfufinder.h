#pragma once

#include "advice.h"
#include "context.h"
#include "dfuinterface.h"
#include "vidpid.h"

#include <memory>
#include <string>
#include <vector>

struct libusb_device;
struct libusb_device_descriptor;

namespace FwUpd {

using DfuInterfaceList = std::vector<std::shared_ptr<DfuInterface>>;

// Lists the DFU-capable alternate settings of the attached devices that pass the filters.
class DfuFinder {
public:
    explicit DfuFinder(std::shared_ptr<Context> context);
    virtual ~DfuFinder() = default;

    // Puts every filter back to "any".
    void reset();
    // Records in device-list, configuration, interface and alternate-setting order; all closed.
    DfuInterfaceList find();
    void probeDevice(libusb_device* device, const libusb_device_descriptor& descriptor, DfuInterfaceList& result);

    // Copies the first descriptor of the given type out of a raw descriptor list; bytes copied or -1.
    int findDescriptor(const uint8_t* list, int length, uint8_t type, uint8_t* out, int outSize);
    // Bus and port path, e.g. "1-2.4"; empty when libusb gives no ports.
    static std::string devicePath(libusb_device* device);

    std::string path;
    VidPid runtimeIds;
    VidPid dfuIds;
    int configuration = -1;
    int interfaceIndex = -1;
    int altIndex = -1;
    std::string altName;
    std::string runtimeSerial;
    std::string dfuSerial;
    bool dfuModeOnly = false;

    // Set by find(): the libusb error of the last interface that passed the id filters but could not
    // be opened (no permission, no usable driver), 0 when there was none.
    int openFailure = 0;

private:
    ContextImpl* context() const { return m_context->impl(); }

    std::shared_ptr<Context> m_context;
};

} // namespace FwUpd
