#include "bus.h"

#include <dirent.h>
#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>

namespace UsbEmu {

// ---------------------------------------------------------------------------
// sysfs record
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t kBusNumber = 1;
constexpr int kMaxAddress = 127;

std::string upperHex(const Bytes& b) {
    static const char* const digits = "0123456789ABCDEF"; // umockdev's N: parser wants upper case
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

std::string sysPath(int port) {
    const std::string hub = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(kBusNumber);
    return port == 0 ? hub : hub + "/" + std::to_string(kBusNumber) + "-" + std::to_string(port);
}

std::string sysfsRecord(const DeviceDescription& desc, const Bytes& blob, uint8_t address, int port,
                        const std::string& syspath) {
    std::string r;
    // Each line sized from what it holds: the descriptor lines carry the whole blob in hex, and a
    // device with many alternate settings has a configuration descriptor of several hundred bytes.
    auto line = [&](const char* fmt, auto... args) {
        const int length = snprintf(nullptr, 0, fmt, args...);
        if (length < 0)
            throw std::runtime_error("usbemu: cannot format a sysfs record line");
        std::string text(size_t(length) + 1, '\0');
        snprintf(&text[0], text.size(), fmt, args...);
        text.resize(size_t(length));
        r += text;
        r += '\n';
    };
    const unsigned minor = (kBusNumber - 1u) * 128u + (address - 1u);
    const DeviceDescriptor& d = desc.device;
    line("P: %s", syspath.substr(4).c_str()); // without "/sys"
    line("N: bus/usb/%03u/%03u=%s", kBusNumber, address, upperHex(blob).c_str());
    line("E: SUBSYSTEM=%s", "usb");
    line("E: DEVTYPE=%s", "usb_device");
    line("E: DRIVER=%s", "usb");
    line("E: DEVNAME=%s", Bus::devnodePath(kBusNumber, address).c_str());
    line("E: BUSNUM=%03u", kBusNumber);
    line("E: DEVNUM=%03u", address);
    line("E: MAJOR=%d", 189);
    line("E: MINOR=%u", minor);
    line("E: PRODUCT=%x/%x/%x", d.idVendor, d.idProduct, d.bcdDevice);
    line("E: TYPE=%u/%u/%u", d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol);
    // libusb reads busnum, devnum, speed, bConfigurationValue and descriptors. "dev" has no
    // trailing newline: with one, removing the device leaves /sys/dev/char/189:N behind and
    // the next device at that address cannot be added.
    line("A: busnum=%u\\n", kBusNumber);
    line("A: devnum=%u\\n", address);
    line("A: speed=%u\\n", desc.speedMbps);
    line("A: bConfigurationValue=%u\\n", desc.configs.empty() ? 0 : desc.configs[0].bConfigurationValue);
    line("A: bNumConfigurations=%zu\\n", desc.configs.size());
    line("A: bDeviceClass=%02x\\n", d.bDeviceClass);
    line("A: idVendor=%04x\\n", d.idVendor);
    line("A: idProduct=%04x\\n", d.idProduct);
    line("A: bcdDevice=%04x\\n", d.bcdDevice);
    line("A: devpath=%s\\n", port == 0 ? "0" : std::to_string(port).c_str());
    line("A: dev=189:%u", minor);
    auto str = [&](uint8_t index, const char* attr) {
        auto it = desc.strings.find(index);
        if (index && it != desc.strings.end())
            line("A: %s=%s\\n", attr, it->second.c_str());
    };
    str(d.iManufacturer, "manufacturer");
    str(d.iProduct, "product");
    str(d.iSerialNumber, "serial");
    line("H: descriptors=%s", upperHex(blob).c_str());
    return r;
}

} // namespace

std::string Bus::devnodePath(uint8_t busnum, uint8_t address) {
    char buf[32];
    snprintf(buf, sizeof buf, "/dev/bus/usb/%03u/%03u", busnum, address);
    return buf;
}

// ---------------------------------------------------------------------------
// per-device and per-open-file state
// ---------------------------------------------------------------------------

struct PendingUrb {
    UMockdevIoctlData* urb; // owned; remembers the client address and the resolved buffer
    bool completed;         // reapable
    int status;             // urb->status to report
    Bytes in;               // IN data stage
};

// One per open() of a device node: usbfs keeps URBs and claims per file.
struct Bus::Client {
    UMockdevIoctlClient* client = nullptr; // ref held until bus teardown
    std::deque<PendingUrb> urbs;
    void dropUrbs() {
        for (PendingUrb& p : urbs)
            g_object_unref(p.urb);
        urbs.clear();
    }
    // umockdev marks a client disconnected once its worker saw the client close the fd.
    bool isOpen() const { return umockdev_ioctl_client_get_connected(client); }
};

// One appearance of a device on the bus; a re-enumeration makes a new one, so that
// files opened on the old one get ENODEV.
struct Bus::Incarnation {
    Bus* bus = nullptr;
    DeviceId id = 0;
    int port = 0;
    uint8_t address = 0;
    DeviceDescription desc;
    Bytes blob;
    std::shared_ptr<DeviceModel> model;
    std::string syspath, devnode;
    UMockdevIoctlBase* handler = nullptr;
    bool gone = false;
    std::map<uint8_t, uint8_t> alt;          // interface -> current alternate setting
    std::map<uint8_t, Client*> claimedBy;    // interface -> file that claimed it
    std::vector<std::unique_ptr<Client>> clients;

    const Configuration* activeConfig() const { return desc.configs.empty() ? nullptr : &desc.configs[0]; }
    bool hasInterface(unsigned i) const {
        const Configuration* c = activeConfig();
        return c && i < c->interfaces.size();
    }
    // The kernel completes in-flight URBs with -ESHUTDOWN on disconnect; under Windows' answers
    // they end as the bus's options say (see Bus::Answers).
    void failInflight() {
        const int status = inflightStatus();
        for (auto& c : clients)
            for (PendingUrb& p : c->urbs)
                if (!p.completed)
                    p = PendingUrb{p.urb, true, status, {}};
    }
    int inflightStatus() const {
        if (bus->options().answers == Bus::Answers::Linux)
            return -ESHUTDOWN;
        switch (bus->options().inflightAtUnplug) {
        case Bus::InflightEnd::Pipe: return -EPIPE;
        case Bus::InflightEnd::NoDevice: return -ESHUTDOWN;
        case Bus::InflightEnd::Io: break;
        }
        return -EPROTO;
    }
    bool windowsAnswers() const { return bus->options().answers == Bus::Answers::Windows; }
};

namespace {

class PortImpl : public Port {
public:
    explicit PortImpl(Bus::Incarnation& inc) : m_inc(inc) {}
    void unplug() override {
        if (!m_inc.gone)
            m_inc.bus->unplugLocked(m_inc.id);
    }
    void replug(std::shared_ptr<DeviceModel> next, std::chrono::milliseconds delay) override {
        if (!m_inc.gone)
            m_inc.bus->replugLocked(m_inc.id, std::move(next), delay);
    }
    std::shared_ptr<DeviceModel> self() const override { return m_inc.model; }

private:
    Bus::Incarnation& m_inc;
};

GQuark clientQuark() {
    static const GQuark q = g_quark_from_static_string("usbemu-client");
    return q;
}

// Owned UMockdevIoctlData*.
struct DataRef {
    explicit DataRef(UMockdevIoctlData* p) : p(p) {}
    ~DataRef() {
        if (p)
            g_object_unref(p);
    }
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
    uint8_t* bytes() const { return p->data; }
    UMockdevIoctlData* p;
};

Setup parseSetup(const uint8_t* b) {
    return Setup{b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8), uint16_t(b[6] | b[7] << 8)};
}

// ---------------------------------------------------------------------------
// usbfs ioctls of one device node (umockdev's worker thread, bus lock held)
// ---------------------------------------------------------------------------

class IoctlDispatch {
public:
    IoctlDispatch(Bus::Incarnation& inc, UMockdevIoctlClient* client)
        : m_bus(*inc.bus), m_inc(inc), m_client(client), m_arg(umockdev_ioctl_client_get_arg(client)) {}

    gboolean run() {
        const unsigned long req = umockdev_ioctl_client_get_request(m_client);
        Bus::Client& cl = client();
        m_bus.countIoctl(req);

        // After a disconnect the kernel still lets a file reap finished URBs
        // (USBDEVFS_CAP_REAP_AFTER_DISCONNECT); everything else is ENODEV.
        // Under Windows' answers the handle stays usable and every control transfer fails as IO.
        if (m_inc.gone && m_inc.windowsAnswers() && req == USBDEVFS_SUBMITURB)
            return submitToGoneDevice(cl);
        if (m_inc.gone && req != USBDEVFS_REAPURB && req != USBDEVFS_REAPURBNDELAY && req != USBDEVFS_DISCARDURB)
            return done(-1, ENODEV);

        switch (req) {
        case USBDEVFS_GET_CAPABILITIES: {
            DataRef d(resolveArg(sizeof(uint32_t)));
            const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            memcpy(d.bytes(), &caps, sizeof caps);
            return done(0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: { // struct usbdevfs_disconnect_claim starts with the interface
            const int err = claim(cl, readArg<unsigned int>());
            return done(err ? -1 : 0, err);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            const unsigned itf = readArg<unsigned int>();
            auto it = m_inc.claimedBy.find(uint8_t(itf));
            if (itf > 255 || it == m_inc.claimedBy.end() || it->second != &cl)
                return done(-1, EINVAL);
            m_inc.claimedBy.erase(it);
            return done(0, 0);
        }
        case USBDEVFS_SETINTERFACE: return setInterface(cl);
        case USBDEVFS_SETCONFIGURATION: {
            const int v = readArg<int>();
            const bool ok = m_inc.activeConfig() && v == m_inc.activeConfig()->bConfigurationValue;
            return done(ok ? 0 : -1, ok ? 0 : EINVAL);
        }
        case USBDEVFS_RESET: {
            TransferRecord r;
            r.kind = TransferRecord::Kind::Reset;
            r.device = m_inc.id;
            m_bus.record(r);
            PortImpl port(m_inc);
            if (m_inc.model)
                m_inc.model->reset(port);
            if (m_inc.gone)
                return done(-1, ENODEV); // re-enumerated as something else
            m_inc.alt.clear();
            return done(0, 0);
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: return done(0, 0);
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL: // detach/attach kernel driver: no driver is bound
            return done(-1, ENODATA);
        case USBDEVFS_GET_SPEED: {
            const unsigned s = m_inc.desc.speedMbps;
            return done(s == 1 ? 1 : s == 12 ? 2 : s == 480 ? 3 : s == 5000 ? 5 : 0, 0);
        }
        case USBDEVFS_CONNECTINFO: {
            DataRef d(resolveArg(sizeof(usbdevfs_connectinfo)));
            auto* ci = reinterpret_cast<usbdevfs_connectinfo*>(d.bytes());
            ci->devnum = m_inc.address;
            ci->slow = m_inc.desc.speedMbps == 1;
            return done(0, 0);
        }
        case USBDEVFS_CONTROL: return syncControl();
        case USBDEVFS_SUBMITURB: return submitUrb(cl);
        case USBDEVFS_REAPURB: // libusb only uses NDELAY; a blocking reap is answered the same way
        case USBDEVFS_REAPURBNDELAY: return reapUrb(cl);
        case USBDEVFS_DISCARDURB: return discardUrb(cl);
        default: return FALSE; // umockdev's fallback answers ENOTTY
        }
    }

private:
    gboolean done(long result, int err) {
        umockdev_ioctl_client_complete(m_client, result, err);
        return TRUE;
    }
    // Copies the pointed-to struct into local memory (and back on complete()).
    UMockdevIoctlData* resolveArg(size_t len) { return umockdev_ioctl_data_resolve(m_arg, 0, len, nullptr); }
    template <typename T>
    T readArg() {
        DataRef d(resolveArg(sizeof(T)));
        T v;
        memcpy(&v, d.bytes(), sizeof v);
        return v;
    }

    Bus::Client& client() {
        auto* cl = static_cast<Bus::Client*>(g_object_get_qdata(G_OBJECT(m_client), clientQuark()));
        if (!cl) {
            m_inc.clients.push_back(std::make_unique<Bus::Client>());
            cl = m_inc.clients.back().get();
            cl->client = UMOCKDEV_IOCTL_CLIENT(g_object_ref(m_client));
            g_object_set_qdata(G_OBJECT(m_client), clientQuark(), cl);
        }
        return *cl;
    }

    int claim(Bus::Client& cl, unsigned itf) {
        if (!m_inc.hasInterface(itf))
            return ENOENT;
        auto it = m_inc.claimedBy.find(uint8_t(itf));
        if (it != m_inc.claimedBy.end() && it->second != &cl) {
            if (it->second->isOpen())
                return EBUSY;
            it->second->dropUrbs(); // the kernel releases a closed file's claims
        }
        m_inc.claimedBy[uint8_t(itf)] = &cl;
        return 0;
    }

    gboolean setInterface(Bus::Client& cl) {
        const auto si = readArg<usbdevfs_setinterface>();
        if (!m_inc.hasInterface(si.interface) ||
            si.altsetting >= m_inc.activeConfig()->interfaces[si.interface].alts.size())
            return done(-1, EINVAL);
        if (const int err = claim(cl, si.interface)) // usbfs claims implicitly
            return done(-1, err);
        TransferRecord r;
        r.kind = TransferRecord::Kind::SetAltSetting;
        r.device = m_inc.id;
        r.interface = uint8_t(si.interface);
        r.alt = uint8_t(si.altsetting);
        m_bus.record(r);
        int err = 0;
        if (m_inc.model) {
            PortImpl port(m_inc);
            err = m_inc.model->setAltSetting(uint8_t(si.interface), uint8_t(si.altsetting), port);
        }
        if (!err)
            m_inc.alt[uint8_t(si.interface)] = uint8_t(si.altsetting);
        return done(err ? -1 : 0, err);
    }

    // Standard requests a device answers from its descriptors; the rest goes to the model.
    ControlReply answer(const Setup& s, const Bytes& out) {
        const DeviceDescription& desc = m_inc.desc;
        if (s.bmRequestType == 0x80 && s.bRequest == 6 /* GET_DESCRIPTOR */) {
            const uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
            const Bytes& b = m_inc.blob;
            if (type == 1)
                return ControlReply::ack(Bytes(b.begin(), b.begin() + 18));
            if (type == 2) {
                size_t off = 18;
                for (unsigned i = 0; off + 4 <= b.size(); ++i) {
                    const size_t total = size_t(b[off + 2] | b[off + 3] << 8);
                    if (i == index)
                        return ControlReply::ack(Bytes(b.begin() + long(off), b.begin() + long(off + total)));
                    off += total;
                }
                return ControlReply::stall();
            }
            if (type == 3) {
                if (index == 0)
                    return ControlReply::ack({4, 3, 0x09, 0x04});
                auto it = desc.strings.find(index);
                return it == desc.strings.end()
                           ? ControlReply::stall()
                           : ControlReply::ack(stringDescriptor(it->second, desc.stringLengthExcess));
            }
            if (type == 0x21)
                return desc.functionalOnRequest.empty() ? ControlReply::stall()
                                                        : ControlReply::ack(desc.functionalOnRequest);
        }
        if (s.bmRequestType == 0x80 && s.bRequest == 0 /* GET_STATUS */)
            return ControlReply::ack({0, 0});
        if (s.bmRequestType == 0x80 && s.bRequest == 8 /* GET_CONFIGURATION */)
            return ControlReply::ack({m_inc.activeConfig() ? m_inc.activeConfig()->bConfigurationValue : uint8_t(0)});
        if (s.bmRequestType == 0x81 && s.bRequest == 10 /* GET_INTERFACE */) {
            if (!m_inc.hasInterface(s.wIndex))
                return ControlReply::stall();
            auto it = m_inc.alt.find(uint8_t(s.wIndex));
            return ControlReply::ack({it == m_inc.alt.end() ? uint8_t(0) : it->second});
        }
        if (!m_inc.model)
            return ControlReply::stall();
        PortImpl port(m_inc);
        return m_inc.model->control(s, out, port);
    }

    // Answers one transfer and logs it; IN data is cut to wLength.
    ControlReply control(const Setup& s, const Bytes& out) {
        ControlReply r = answer(s, out);
        if (r.kind == ControlReply::Kind::Ack && r.data.size() > s.wLength)
            r.data.resize(s.wLength);
        if (!s.isIn())
            r.data.clear();
        TransferRecord rec;
        rec.device = m_inc.id;
        rec.setup = s;
        rec.out = out;
        rec.reply = r.data;
        rec.outcome = r.kind == ControlReply::Kind::Stall      ? TransferRecord::Outcome::Stall
                      : r.kind == ControlReply::Kind::NoReply  ? TransferRecord::Outcome::NoReply
                      : r.kind == ControlReply::Kind::BusError ? TransferRecord::Outcome::BusError
                                                               : TransferRecord::Outcome::Ack;
        m_bus.record(std::move(rec));
        return r;
    }

    // USBDEVFS_CONTROL: what libusb uses for a wrapped fd (no sysfs).
    gboolean syncControl() {
        DataRef d(resolveArg(sizeof(usbdevfs_ctrltransfer)));
        auto* ct = reinterpret_cast<usbdevfs_ctrltransfer*>(d.bytes());
        const Setup s{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
        DataRef buf(s.wLength
                        ? umockdev_ioctl_data_resolve(d.p, offsetof(usbdevfs_ctrltransfer, data), s.wLength, nullptr)
                        : nullptr);
        Bytes out;
        if (!s.isIn() && buf.p)
            out.assign(buf.bytes(), buf.bytes() + s.wLength);
        const ControlReply r = control(s, out);
        if (r.kind == ControlReply::Kind::Stall)
            return done(-1, EPIPE);
        if (r.kind == ControlReply::Kind::BusError)
            return done(-1, EPROTO);
        if (r.kind == ControlReply::Kind::NoReply)
            return done(-1, m_inc.gone ? ENODEV : ETIMEDOUT);
        if (!s.isIn())
            return done(s.wLength, 0);
        if (!r.data.empty())
            memcpy(buf.bytes(), r.data.data(), r.data.size());
        return done(long(r.data.size()), 0);
    }

    gboolean submitUrb(Bus::Client& cl) {
        UMockdevIoctlData* urbData = resolveArg(sizeof(usbdevfs_urb));
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        int err = 0;
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x7F) != 0)
            err = ENOENT; // the emulated devices have no endpoints besides EP0
        else if (urb->buffer_length < 8)
            err = EINVAL;
        if (err) {
            g_object_unref(urbData);
            return done(-1, err);
        }
        // Resolving the buffer makes umockdev copy it in now and write it back when reaped.
        DataRef buf(
            umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), nullptr));
        const Setup s = parseSetup(buf.bytes());
        if (8u + s.wLength > unsigned(urb->buffer_length)) {
            g_object_unref(urbData);
            return done(-1, EINVAL);
        }
        Bytes out;
        if (!s.isIn())
            out.assign(buf.bytes() + 8, buf.bytes() + 8 + s.wLength);

        ControlReply r = control(s, out);
        // usbfs ends a control URB with -EPIPE on a stall and -EPROTO on a bus error.
        const int status = r.kind == ControlReply::Kind::Stall      ? -EPIPE
                           : r.kind == ControlReply::Kind::BusError ? -EPROTO
                                                                    : 0;
        PendingUrb p{urbData, r.kind != ControlReply::Kind::NoReply, status, {}};
        if (r.kind == ControlReply::Kind::Ack && s.isIn())
            p.in = std::move(r.data);
        // A device that resets before its answer is through: WinUSB ends the request as a stall.
        if (m_inc.gone && m_inc.windowsAnswers() && p.completed && p.status == 0)
            p = PendingUrb{urbData, true, -EPIPE, {}};
        cl.urbs.push_back(std::move(p));
        if (m_inc.gone)
            m_inc.failInflight(); // the model unplugged itself while answering
        return done(0, 0);
    }

    // A control URB to a device that has left, under Windows' answers: taken, and completed at once
    // as a bus error. The device never sees it.
    gboolean submitToGoneDevice(Bus::Client& cl) {
        UMockdevIoctlData* urbData = resolveArg(sizeof(usbdevfs_urb));
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
            g_object_unref(urbData);
            return done(-1, ENOENT);
        }
        DataRef buf(
            umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), nullptr));
        cl.urbs.push_back(PendingUrb{urbData, true, -EPROTO, {}});
        return done(0, 0);
    }

    gboolean reapUrb(Bus::Client& cl) {
        auto it = std::find_if(cl.urbs.begin(), cl.urbs.end(), [](const PendingUrb& p) { return p.completed; });
        if (it == cl.urbs.end())
            return done(-1, m_inc.gone ? ENODEV : EAGAIN);
        PendingUrb p = std::move(*it);
        cl.urbs.erase(it);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(p.urb->data);
        {
            // the same local copy that was resolved at submit time
            DataRef buf(umockdev_ioctl_data_resolve(p.urb, offsetof(usbdevfs_urb, buffer),
                                                    size_t(urb->buffer_length), nullptr));
            const Setup s = parseSetup(buf.bytes());
            urb->status = p.status;
            if (p.status != 0) {
                urb->actual_length = 0;
            } else if (s.isIn()) {
                if (!p.in.empty())
                    memcpy(buf.bytes() + 8, p.in.data(), p.in.size());
                urb->actual_length = int(p.in.size());
            } else {
                urb->actual_length = s.wLength; // without the 8 setup bytes, as usbfs counts
            }
        }
        // *(struct usbdevfs_urb **)arg = the client's address of the reaped URB
        DataRef ptr(resolveArg(sizeof(void*)));
        umockdev_ioctl_data_set_ptr(ptr.p, 0, p.urb);
        done(0, 0); // writes buffer, URB and pointer back into the client
        g_object_unref(p.urb);
        return TRUE;
    }

    gboolean discardUrb(Bus::Client& cl) {
        gulong addr; // the argument is the URB pointer itself
        memcpy(&addr, m_arg->data, sizeof addr);
        for (PendingUrb& p : cl.urbs) {
            if (p.urb->client_addr != addr)
                continue;
            if (p.completed)
                return done(-1, EINVAL); // finished already: reap it instead
            p.completed = true;
            p.status = -ENOENT;
            return done(0, 0);
        }
        return done(-1, EINVAL);
    }

    Bus& m_bus;
    Bus::Incarnation& m_inc;
    UMockdevIoctlClient* m_client;
    UMockdevIoctlData* m_arg; // not owned
};

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* inc = static_cast<Bus::Incarnation*>(user);
    std::lock_guard<std::recursive_mutex> lock(inc->bus->mutex());
    return IoctlDispatch(*inc, client).run();
}

// ---------------------------------------------------------------------------
// descriptors a testbed leaves open
// ---------------------------------------------------------------------------

// The numbers listed in a /proc/self directory (descriptors, threads), without the listing's own.
std::set<int> listed(const char* path) {
    std::set<int> numbers;
    if (DIR* dir = opendir(path)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir))
                numbers.insert(atoi(entry->d_name));
        closedir(dir);
    }
    return numbers;
}

std::string threadName(int tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// "socket <bound path>" for a Unix socket, "eventfd <id>" for an eventfd, "" for anything else
// (or when the kernel does not tell the eventfd's id).
std::string fdIdentity(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
            return std::string();
        return "socket " + std::string(address.sun_path, strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
    }
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string row; std::getline(info, row);)
        if (row.compare(0, 11, "eventfd-id:") == 0)
            return "eventfd " + row.substr(11);
    return std::string();
}

} // namespace

// ---------------------------------------------------------------------------
// bus
// ---------------------------------------------------------------------------

Bus::Bus() : Bus(Options{}) {}

Bus::Bus(Options options) : m_options(options) {
    // The process-wide main context exists before the testbed's worker asks for it, so that the
    // only eventfd the testbed opens is its worker's own.
    g_main_context_default();
    const std::set<int> before = listed("/proc/self/fd");
    const std::set<int> threadsBefore = listed("/proc/self/task");
    // Creates the temporary root, sets $UMOCKDEV_DIR and starts umockdev's worker thread.
    m_testbed = umockdev_testbed_new();
    // Asked only now: umockdev caches the first answer, which is "no" while no testbed exists.
    if (!umockdev_in_mock_environment()) {
        g_object_unref(m_testbed);
        throw std::runtime_error("libumockdev-preload.so.0 is not in LD_PRELOAD (call UsbEmu::ensurePreloaded)");
    }
    // umockdev (0.17) never closes the default ioctl handler's listening socket nor its worker's
    // eventfd: two descriptors per testbed, which a process running many buses runs out of. Remember exactly those two, and the worker thread, to
    // close them once the worker has ended. GLib's own threads ("gmain", "pool-...") are not it.
    std::vector<int> workers;
    for (int tid : listed("/proc/self/task"))
        if (!threadsBefore.count(tid) && threadName(tid) != "gmain" && threadName(tid).compare(0, 5, "pool-") != 0)
            workers.push_back(tid);
    if (workers.size() != 1)
        return; // not sure which thread is the worker: leave the descriptors open
    m_testbedWorker = workers.front();
    const std::string defaultSocket = "socket " + rootDir() + "/ioctl/_default";
    std::vector<TestbedFd> eventFds;
    for (int fd : listed("/proc/self/fd")) {
        if (before.count(fd))
            continue;
        const std::string identity = fdIdentity(fd);
        if (identity == defaultSocket)
            m_testbedFds.push_back({fd, identity});
        else if (identity.compare(0, 8, "eventfd ") == 0)
            eventFds.push_back({fd, identity});
    }
    if (eventFds.size() == 1) // anything else: not sure which one is the worker's, leave them
        m_testbedFds.push_back(eventFds.front());
}

Bus::~Bus() {
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        m_shuttingDown = true;
    }
    m_timerCv.notify_all();
    for (std::thread& t : m_timers)
        t.join();

    for (const std::string& node : openNodes())
        fprintf(stderr, "usbemu: %s still open when the bus goes (libusb handle or context leaked?)\n", node.c_str());

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& inc : m_all) {
        g_signal_handlers_disconnect_by_data(inc->handler, inc.get());
        for (auto& c : inc->clients) {
            c->dropUrbs();
            g_object_unref(c->client);
        }
    }
    g_object_unref(m_testbed); // removes the temporary root and unsets $UMOCKDEV_DIR
    for (auto& inc : m_all)
        g_object_unref(inc->handler);
    // Once its worker thread has ended nothing polls these any more. A descriptor that umockdev
    // did close (a later version) and whose number was reused has another identity and stays open.
    if (m_testbedFds.empty())
        return;
    const std::string worker = "/proc/self/task/" + std::to_string(m_testbedWorker);
    struct stat st;
    for (int i = 0; i < 2000 && ::stat(worker.c_str(), &st) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::stat(worker.c_str(), &st) == 0)
        return;
    for (const TestbedFd& leaked : m_testbedFds)
        if (fdIdentity(leaked.fd) == leaked.identity)
            ::close(leaked.fd);
}

std::vector<std::string> Bus::openNodes(std::chrono::milliseconds settle) const {
    // A file libusb closed is marked closed only once the worker has seen the socket close.
    auto nodes = [this] {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::vector<std::string> open;
        for (auto& inc : m_all)
            for (auto& c : inc->clients)
                if (c->isOpen()) {
                    open.push_back(inc->devnode);
                    break;
                }
        return open;
    };
    const auto end = std::chrono::steady_clock::now() + settle;
    std::vector<std::string> open = nodes();
    while (!open.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open = nodes();
    }
    return open;
}

std::string Bus::rootDir() const {
    gchar* d = umockdev_testbed_get_root_dir(m_testbed);
    std::string s = d;
    g_free(d);
    return s;
}

double Bus::nowMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
}

void Bus::record(TransferRecord r) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    r.timeMs = nowMs();
    m_log.push_back(std::move(r));
}

void Bus::countIoctl(unsigned long request) {
    m_stats.ioctls[request]++;
    m_stats.handlerThreads.insert(std::this_thread::get_id());
}

// A plain root hub so that devices have a parent, as on a real machine.
void Bus::ensureRootHub() {
    if (m_rootHub)
        return;
    m_rootHub = true;
    DeviceDescription hub;
    hub.device.bDeviceClass = 9;
    hub.device.idVendor = 0x1D6B;
    hub.device.idProduct = 0x0002;
    hub.configs.push_back(Configuration{});
    hub.configs[0].interfaces.push_back(Interface{{AltSetting{9, 0, 0, 0, {}}}});
    hub.speedMbps = 480;
    const Bytes blob = buildDescriptors(hub.device, hub.configs);
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, sysfsRecord(hub, blob, 1, 0, sysPath(0)).c_str(), &err))
        throw std::runtime_error(std::string("umockdev: ") + (err ? err->message : "cannot add root hub"));
}

uint8_t Bus::nextAddress() {
    for (int i = 0; i < kMaxAddress; ++i) {
        m_lastAddress = m_lastAddress >= kMaxAddress ? 2 : m_lastAddress + 1;
        bool used = false;
        for (auto& kv : m_live)
            used = used || kv.second->address == m_lastAddress;
        if (!used)
            return uint8_t(m_lastAddress);
    }
    throw std::runtime_error("usbemu: no free USB address");
}

Bus::DeviceId Bus::plug(std::shared_ptr<DeviceModel> model, int address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const DeviceId id = m_nextId++;
    m_ports[id] = id;
    return plugLocked(std::move(model), id, id, address);
}

Bus::DeviceId Bus::plugLocked(std::shared_ptr<DeviceModel> model, DeviceId id, int port, int address) {
    if (!model)
        throw std::invalid_argument("usbemu: plug needs a model");
    ensureRootHub();
    auto inc = std::make_shared<Incarnation>();
    inc->bus = this;
    inc->id = id;
    inc->port = port;
    inc->address = address > 1 && address <= kMaxAddress ? uint8_t(address) : nextAddress();
    inc->desc = model->description();
    inc->blob = buildDescriptors(inc->desc.device, inc->desc.configs);
    inc->syspath = sysPath(port);
    inc->devnode = devnodePath(kBusNumber, inc->address);
    inc->model = std::move(model);
    inc->model->attached();

    // 1. The ioctl handler first, so that the node answers as soon as libusb sees "add".
    //    One handler per incarnation: files opened on an unplugged one stay bound to it.
    inc->handler = umockdev_ioctl_base_new();
    g_signal_connect(inc->handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), inc.get());
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_testbed, inc->devnode.c_str(), inc->handler, &err))
        throw std::runtime_error(std::string("umockdev_testbed_attach_ioctl: ") + (err ? err->message : "?"));
    // Nor does it always close the listening socket of a node's handler (about one bus in three
    // kept one): it joins the two above.
    if (m_testbedWorker) {
        const std::string identity = "socket " + rootDir() + "/ioctl" + inc->devnode;
        for (int fd : listed("/proc/self/fd")) {
            const bool noted = std::any_of(m_testbedFds.begin(), m_testbedFds.end(),
                                           [fd](const TestbedFd& t) { return t.fd == fd; });
            if (!noted && fdIdentity(fd) == identity)
                m_testbedFds.push_back({fd, identity});
        }
    }
    m_all.push_back(inc);
    // 2. sysfs directory, attributes and the /dev node in one go; umockdev sends "add" last.
    const std::string rec = sysfsRecord(inc->desc, inc->blob, inc->address, port, inc->syspath);
    if (!umockdev_testbed_add_from_string(m_testbed, rec.c_str(), &err))
        throw std::runtime_error(std::string("umockdev_testbed_add_from_string: ") + (err ? err->message : "?"));
    // A node without any permission bit: the open shim answers EACCES for it (even to root).
    if (inc->desc.refuseOpen)
        chmod((rootDir() + inc->devnode).c_str(), 0);
    m_live[id] = inc;

    TransferRecord r;
    r.kind = TransferRecord::Kind::Plug;
    r.device = id;
    r.vendor = inc->desc.device.idVendor;
    r.product = inc->desc.device.idProduct;
    r.address = inc->address;
    record(r);
    return id;
}

void Bus::unplug(DeviceId id) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    unplugLocked(id);
}

void Bus::unplugLocked(DeviceId id) {
    auto it = m_live.find(id);
    if (it == m_live.end())
        throw std::logic_error("usbemu: unplug of a device that is not plugged");
    std::shared_ptr<Incarnation> inc = it->second;
    m_live.erase(it);
    inc->gone = true;
    inc->failInflight();
    // "remove" must go out while the sysfs directory still exists: umockdev reads the
    // properties from it, and libusb needs DEVNAME to drop the device.
    if (m_options.sendRemoveUevent)
        umockdev_testbed_uevent(m_testbed, inc->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, inc->syspath.c_str());
    GError* err = nullptr;
    if (!umockdev_testbed_detach_ioctl(m_testbed, inc->devnode.c_str(), &err) && err)
        g_error_free(err);
    TransferRecord r;
    r.kind = TransferRecord::Kind::Unplug;
    r.device = id;
    record(r);
}

void Bus::replug(DeviceId id, std::shared_ptr<DeviceModel> next, std::chrono::milliseconds delay) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    replugLocked(id, std::move(next), delay);
}

void Bus::replugLocked(DeviceId id, std::shared_ptr<DeviceModel> next, std::chrono::milliseconds delay) {
    if (m_live.count(id))
        unplugLocked(id);
    if (!next)
        return;
    if (delay.count() <= 0)
        plugLocked(std::move(next), id, m_ports.at(id), -1);
    else
        schedulePlug(id, m_ports.at(id), std::move(next), delay);
}

void Bus::schedulePlug(DeviceId id, int port, std::shared_ptr<DeviceModel> model, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    ++m_pendingPlugs;
    m_timers.emplace_back([this, id, port, model = std::move(model), delay]() mutable {
        std::unique_lock<std::mutex> timerLock(m_timerMutex);
        if (!m_timerCv.wait_for(timerLock, delay, [this] { return m_shuttingDown; })) {
            timerLock.unlock();
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                if (!m_live.count(id))
                    plugLocked(std::move(model), id, port, -1);
            }
            timerLock.lock();
        }
        --m_pendingPlugs;
        m_timerCv.notify_all();
    });
}

void Bus::waitForPendingPlugs() {
    std::unique_lock<std::mutex> lock(m_timerMutex);
    m_timerCv.wait(lock, [this] { return m_pendingPlugs == 0; });
}

bool Bus::isPresent(DeviceId id) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_live.count(id) != 0;
}

uint8_t Bus::address(DeviceId id) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_live.find(id);
    return it == m_live.end() ? 0 : it->second->address;
}

std::shared_ptr<DeviceModel> Bus::model(DeviceId id) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_live.find(id);
    return it == m_live.end() ? nullptr : it->second->model;
}

uint8_t Bus::altSetting(DeviceId id, uint8_t interface) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_live.find(id);
    if (it == m_live.end())
        return 0;
    auto alt = it->second->alt.find(interface);
    return alt == it->second->alt.end() ? 0 : alt->second;
}

TransferLog Bus::log() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return TransferLog(m_log);
}

void Bus::clearLog() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_log.clear();
}

Bus::Stats Bus::stats() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_stats;
}

void Bus::resetStats() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_stats = Stats{};
}

} // namespace UsbEmu
