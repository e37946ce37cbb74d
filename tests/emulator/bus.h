#pragma once
// An emulated USB bus on umockdev: devices appear in a mocked sysfs and /dev/bus/usb, and
// every usbfs ioctl the unmodified system libusb issues on their nodes (claims, alternate
// settings, reset, control transfers) is answered by the device's model.
//
// Rules for tests:
// - The process must run with libumockdev-preload.so.0 in LD_PRELOAD: call
//   UsbEmu::ensurePreloaded() first thing in main(), or link usbemu_gtest_main (preload.h).
// - Create the Bus before every libusb context and destroy every libusb context (and every
//   handle) before the Bus: a context older than the testbed never sees hotplug events, and
//   one that outlives it talks to a deleted directory.
// - Models run on umockdev's worker thread, one callback at a time under the bus lock;
//   the Bus accessors and the models' inspection accessors are safe from any thread.
// - Use only synchronous libusb calls: the device node is a regular file, so an event
//   thread polling it would spin.
// - After a device left the bus, only release and close an old handle: libusb 1.0.26 breaks
//   its own locking on libusb_set_interface_alt_setting() for a vanished device.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicemodel.h"
#include "transferlog.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace UsbEmu {

class Bus {
public:
    using DeviceId = int; // one per port: stays the same when the device re-enumerates

    // Whose answers libusb gives: Linux's usbfs, or Windows' WinUSB as libusb 1.0.26's Windows
    // backend turns them into libusb codes. The same events, other codes:
    //  - A device that leaves the bus: usbfs fails every later request with ENODEV (NO_DEVICE). The
    //    WinUSB backend has no hotplug, so its handle stays usable and every request sent after the
    //    removal fails at once in WinUsb_ControlTransfer, which becomes LIBUSB_ERROR_IO
    //    (os/windows_winusb.c:2814-2819, winusbx_submit_control_transfer); here a URB status of
    //    -EPROTO, which libusb's Linux backend reads as IO (os/linux_usbfs.c:2633). The device is
    //    gone from a fresh device list on both (SetupAPI no longer lists it; the "remove" uevent here).
    //  - The request in flight at the removal: usbfs ends it with -ESHUTDOWN (NO_DEVICE). Under
    //    WinUSB it completes with ERROR_DEVICE_NOT_CONNECTED or ERROR_FILE_NOT_FOUND (NO_DEVICE), or
    //    ERROR_GEN_FAILURE (PIPE), or is aborted (IO) (os/windows_common.c:811-831): inflightAtUnplug.
    //  - A device that resets before it answers (the leave request's GETSTATUS): the answer it was
    //    giving completes as ERROR_GEN_FAILURE, i.e. PIPE (os/windows_common.c:811-814), then it is
    //    gone as above. usbfs delivers the answer.
    //  - Opening a device another program holds: WinUSB opens a device for one process at a time,
    //    CreateFile fails with ERROR_ACCESS_DENIED, LIBUSB_ERROR_ACCESS (os/windows_winusb.c:2444-2451);
    //    Faults::refuseOpen gives that code on either.
    //  - A control transfer with more than 4096 data bytes: LIBUSB_ERROR_INVALID_PARAM on both, from
    //    libusb itself before any request (os/windows_winusb.c:2784 with windows_winusb.h:31; Linux:
    //    os/linux_usbfs.c:2230 with linux_usbfs.h:74), so nothing here needs to differ.
    enum class Answers { Linux, Windows };
    // Windows' answers only: how the request in flight when a device leaves completes.
    enum class InflightEnd { Io, Pipe, NoDevice };

    struct Options {
        // Without the "remove" uevent a running libusb context keeps a stale device;
        // false exists only to show that.
        bool sendRemoveUevent = true;
        Answers answers = Answers::Linux;
        InflightEnd inflightAtUnplug = InflightEnd::Io;
    };

    Bus();
    explicit Bus(Options options);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Plugs a device on a new port of bus 1; it gets the next free address unless one is given.
    DeviceId plug(std::shared_ptr<DeviceModel> model, int address = -1);
    // The device leaves the bus (open handles then fail with LIBUSB_ERROR_NO_DEVICE).
    void unplug(DeviceId id);
    // Unplugs and, after `delay`, plugs `next` on the same port with a new address.
    void replug(DeviceId id, std::shared_ptr<DeviceModel> next,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Blocks until every delayed plug scheduled so far has happened.
    void waitForPendingPlugs();

    bool isPresent(DeviceId id) const;
    uint8_t address(DeviceId id) const;                // current USB address (0 when absent)
    std::shared_ptr<DeviceModel> model(DeviceId id) const; // current model (null when absent)
    uint8_t altSetting(DeviceId id, uint8_t interface = 0) const; // as last selected by the host

    // Device nodes that some file still holds open (a libusb handle not closed), once the
    // emulation has had up to `settle` to notice files that were just closed.
    std::vector<std::string> openNodes(std::chrono::milliseconds settle = std::chrono::milliseconds(200)) const;

    TransferLog log() const;                // a snapshot of everything so far
    TransferLog log(DeviceId id) const { return log().ofDevice(id); }
    void clearLog();

    struct Stats {
        std::map<unsigned long, unsigned> ioctls;  // usbfs ioctl request -> count
        std::set<std::thread::id> handlerThreads;  // threads the handlers ran on
    };
    Stats stats() const;
    void resetStats();

    UMockdevTestbed* testbed() const { return m_testbed; }
    std::string rootDir() const;
    static std::string devnodePath(uint8_t busnum, uint8_t address); // "/dev/bus/usb/BBB/DDD"

    // internal, used by the ioctl handlers ------------------------------------------
    struct Incarnation;
    struct Client;
    std::recursive_mutex& mutex() const { return m_mutex; }
    const Options& options() const { return m_options; }
    void record(TransferRecord r);
    void countIoctl(unsigned long request);
    void unplugLocked(DeviceId id);
    void replugLocked(DeviceId id, std::shared_ptr<DeviceModel> next, std::chrono::milliseconds delay);

private:
    DeviceId plugLocked(std::shared_ptr<DeviceModel> model, DeviceId id, int port, int address);
    void schedulePlug(DeviceId id, int port, std::shared_ptr<DeviceModel> model, std::chrono::milliseconds delay);
    void ensureRootHub();
    uint8_t nextAddress();
    double nowMs() const;

    Options m_options;
    UMockdevTestbed* m_testbed = nullptr;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    mutable std::recursive_mutex m_mutex;
    std::map<DeviceId, std::shared_ptr<Incarnation>> m_live;
    std::vector<std::shared_ptr<Incarnation>> m_all; // unplugged ones too: old fds still reach them
    std::map<DeviceId, int> m_ports;
    DeviceId m_nextId = 1;
    int m_lastAddress = 1; // 1 is the root hub
    bool m_rootHub = false;
    std::vector<TransferRecord> m_log;
    Stats m_stats;

    std::mutex m_timerMutex;
    std::condition_variable m_timerCv;
    bool m_shuttingDown = false;
    int m_pendingPlugs = 0;
    std::vector<std::thread> m_timers;

    // Descriptors umockdev opens for a testbed and never closes (the listening socket of its
    // default ioctl handler, the wake-up eventfd of its worker's main context), each with what
    // identifies it, so that the destructor closes exactly these and nothing that reused a number.
    struct TestbedFd {
        int fd;
        std::string identity;
    };
    std::vector<TestbedFd> m_testbedFds;
    int m_testbedWorker = 0; // thread id of the testbed's worker; the two are closed once it has ended
};

} // namespace UsbEmu
