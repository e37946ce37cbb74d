#pragma once
// Plain-libusb helpers for the bench's own tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bus.h"
#include "dfuconstants.h"

namespace SelfTest {

using UsbEmu::Bytes;

struct Context {
    libusb_context* ctx = nullptr;
    Context() { EXPECT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS); }
    ~Context() {
        if (ctx)
            libusb_exit(ctx);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    operator libusb_context*() const { return ctx; }
};

struct Handle {
    libusb_device_handle* h = nullptr;
    Handle() = default;
    explicit Handle(libusb_device_handle* p) : h(p) {}
    ~Handle() { close(); }
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        std::swap(h, o.h);
        return *this;
    }
    void close() {
        if (h)
            libusb_close(std::exchange(h, nullptr));
    }
    explicit operator bool() const { return h != nullptr; }
    operator libusb_device_handle*() const { return h; }
};

struct Listed {
    uint16_t vendor, product;
    uint8_t address;
};

inline std::vector<Listed> list(libusb_context* ctx) {
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    std::vector<Listed> out;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devs[i], &d);
        if (d.bDeviceClass != LIBUSB_CLASS_HUB)
            out.push_back({d.idVendor, d.idProduct, libusb_get_device_address(devs[i])});
    }
    libusb_free_device_list(devs, 1);
    return out;
}

inline size_t countListed(libusb_context* ctx, uint16_t vendor, uint16_t product) {
    size_t n = 0;
    for (const Listed& l : list(ctx))
        n += l.vendor == vendor && l.product == product;
    return n;
}

// A referenced device (the caller unrefs) or null.
inline libusb_device* find(libusb_context* ctx, uint16_t vendor, uint16_t product) {
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devs[i], &d);
        if (d.idVendor == vendor && d.idProduct == product)
            found = libusb_ref_device(devs[i]);
    }
    libusb_free_device_list(devs, 1);
    return found;
}

// Opens and claims interface 0; an empty handle when the device is not there.
inline Handle openClaimed(libusb_context* ctx, uint16_t vendor = 0x0483, uint16_t product = 0xDF11) {
    libusb_device* dev = find(ctx, vendor, product);
    if (!dev)
        return Handle{};
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(dev, &h);
    libusb_unref_device(dev);
    EXPECT_EQ(r, LIBUSB_SUCCESS);
    Handle handle(h);
    if (handle) {
        EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    }
    return handle;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

constexpr unsigned kTimeoutMs = 1000;

struct Status {
    int result;        // transfer result (6, fewer, or a libusb error)
    uint8_t status = 0xFF, state = 0xFF;
    uint32_t pollMs = 0;
};

inline Status getStatus(libusb_device_handle* h) {
    uint8_t b[6] = {};
    Status s{libusb_control_transfer(h, 0xA1, UsbEmu::DFU_GETSTATUS, 0, 0, b, 6, kTimeoutMs)};
    if (s.result == 6) {
        s.status = b[0];
        s.pollMs = b[1] | b[2] << 8 | b[3] << 16;
        s.state = b[4];
    }
    return s;
}

inline int dnload(libusb_device_handle* h, uint16_t block, Bytes data) {
    return libusb_control_transfer(h, 0x21, UsbEmu::DFU_DNLOAD, block, 0, data.empty() ? nullptr : data.data(),
                                   uint16_t(data.size()), kTimeoutMs);
}

inline int request(libusb_device_handle* h, uint8_t req, uint16_t value = 0) {
    return libusb_control_transfer(h, 0x21, req, value, 0, nullptr, 0, kTimeoutMs);
}

// UPLOAD of up to `length` bytes; the result is the data, or empty with *result set.
inline Bytes upload(libusb_device_handle* h, uint16_t block, uint16_t length, int* result = nullptr) {
    Bytes b(length);
    const int r = libusb_control_transfer(h, 0xA1, UsbEmu::DFU_UPLOAD, block, 0, b.data(), length, kTimeoutMs);
    if (result)
        *result = r;
    b.resize(r > 0 ? size_t(r) : 0);
    return b;
}

inline Bytes command(uint8_t cmd, uint32_t address) {
    return {cmd, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24)};
}

// DNLOAD then GETSTATUS until the device leaves dfuDNBUSY; returns the final status.
inline Status dnloadAndWait(libusb_device_handle* h, uint16_t block, const Bytes& data) {
    const int r = dnload(h, block, data);
    if (r != int(data.size()))
        return Status{r};
    Status s = getStatus(h);
    for (int i = 0; i < 100 && s.result == 6 && s.state == UsbEmu::dfuDNBUSY; ++i)
        s = getStatus(h);
    return s;
}

// One device plugged, a fresh context, the device opened and interface 0 claimed.
struct Rig {
    UsbEmu::Bus::DeviceId id;
    Context ctx;
    Handle h;
    Rig(UsbEmu::Bus& bus, std::shared_ptr<UsbEmu::DeviceModel> model, uint16_t vendor = 0x0483,
        uint16_t product = 0xDF11)
        : id(bus.plug(std::move(model))), h(openClaimed(ctx, vendor, product)) {}
};

// The bus must exist before and outlive every libusb context of a test.
class BusTest : public ::testing::Test {
protected:
    UsbEmu::Bus bus;
};

} // namespace SelfTest
