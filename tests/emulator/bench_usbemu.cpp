// Figures of the emulated bus: the cost of one emulated control transfer, the raw download
// rate through libusb -> umockdev -> model, and a DfuSe download of an image as a host that
// obeys every poll time-out sees it, with the realistic timing profiles.
//
//   bench_usbemu [KiB for the realistic runs, default 64]   (--quick: tiny sizes, a smoke run)
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bus.h"
#include "dfusedevice.h"
#include "preload.h"

using namespace UsbEmu;
using Clock = std::chrono::steady_clock;

namespace {

int g_failures = 0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "bench_usbemu: %s failed\n", what);
        ++g_failures;
    }
}

struct Session {
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
    explicit Session(uint16_t product = 0xDF11) {
        libusb_init(&ctx);
        h = libusb_open_device_with_vid_pid(ctx, 0x0483, product);
        check(h && libusb_claim_interface(h, 0) == 0, "open and claim");
    }
    ~Session() {
        if (h)
            libusb_close(h);
        libusb_exit(ctx);
    }
};

// GETSTATUS, sleeping the poll time-out after each answer (as the engine does), until the
// device is no longer busy; returns the final state.
uint8_t pollWhileBusy(libusb_device_handle* h) {
    uint8_t b[6] = {};
    for (;;) {
        if (libusb_control_transfer(h, 0xA1, DFU_GETSTATUS, 0, 0, b, 6, 5000) != 6) {
            check(false, "GETSTATUS");
            return dfuERROR;
        }
        const uint32_t poll = b[1] | b[2] << 8 | b[3] << 16;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll));
        if (b[4] != dfuDNBUSY)
            return b[4];
    }
}

void dnload(libusb_device_handle* h, uint16_t block, Bytes data) {
    check(libusb_control_transfer(h, 0x21, DFU_DNLOAD, block, 0, data.data(), uint16_t(data.size()), 5000) ==
              int(data.size()),
          "DNLOAD");
    check(pollWhileBusy(h) == dfuDNLOAD_IDLE, "DNLOAD status");
}

Bytes command(uint8_t cmd, uint32_t a) { return {cmd, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)}; }

// Erase each page before its first write, then SET_ADDRESS + one block per 2 KiB.
double dfuseDownload(const Timing& timing, size_t bytes) {
    Bus bus;
    DfuseDevice::Config cfg;
    cfg.timing = timing;
    auto stm32 = std::make_shared<DfuseDevice>(cfg);
    bus.plug(stm32);
    Session s;
    const FlashMemory layout = stm32->memory(0);
    Bytes image(bytes);
    for (size_t i = 0; i < bytes; ++i)
        image[i] = uint8_t(i * 13);
    const auto start = Clock::now();
    uint32_t lastErased = 1;
    for (size_t off = 0; off < bytes; off += 2048) {
        const uint32_t a = 0x08000000 + uint32_t(off);
        const uint32_t page = a & ~(layout.find(a)->pageSize - 1);
        if (page != lastErased) {
            dnload(s.h, 0, command(DFUSE_ERASE, page));
            lastErased = page;
        }
        dnload(s.h, 0, command(DFUSE_SET_ADDRESS, a));
        const size_t n = std::min<size_t>(2048, bytes - off);
        dnload(s.h, 2, Bytes(image.begin() + long(off), image.begin() + long(off + n)));
    }
    const double elapsed = ms(Clock::now() - start);
    check(stm32->read(0, 0x08000000, bytes) == image, "image in flash");
    return elapsed;
}

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    printf("%-34s n=%zu mean=%.3fms median=%.3fms p99=%.3fms max=%.3fms\n", what, v.size(), sum / double(v.size()),
           v[v.size() / 2], v[v.size() * 99 / 100], v.back());
}

} // namespace

int main(int argc, char** argv) {
    ensurePreloaded(argc, argv);
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const size_t realisticKiB = quick ? 4 : argc > 1 ? size_t(atoi(argv[1])) : 64;
    const int n = quick ? 50 : 2000;

    {
        const auto t0 = Clock::now();
        Bus bus;
        auto stm32 = std::make_shared<DfuseDevice>();
        bus.plug(stm32);
        const auto t1 = Clock::now();
        Session s;
        printf("%-34s %.1fms\n", "bus + device set-up", ms(t1 - t0));
        printf("%-34s %.1fms\n", "libusb_init + open + claim", ms(Clock::now() - t1));

        std::vector<double> status, block;
        uint8_t b[6];
        for (int i = 0; i < n; ++i) {
            const auto a = Clock::now();
            check(libusb_control_transfer(s.h, 0xA1, DFU_GETSTATUS, 0, 0, b, 6, 1000) == 6, "GETSTATUS");
            status.push_back(ms(Clock::now() - a));
        }
        report("GETSTATUS (6 bytes IN)", status);
        Bytes data(2048, 0x5A);
        for (int i = 0; i < n / 4; ++i) {
            const auto a = Clock::now();
            dnload(s.h, uint16_t(2 + i % 400), data);
            block.push_back(ms(Clock::now() - a));
        }
        report("DNLOAD 2048 + 2 GETSTATUS", block);
        double sum = 0;
        for (double x : block)
            sum += x;
        printf("%-34s %.0f KiB/s\n", "raw DfuSe data rate (timing 0)", 2.0 * double(block.size()) / (sum / 1000));
    }

    const size_t bytes = realisticKiB * 1024;
    const double zero = dfuseDownload(Timing{}, bytes * (quick ? 1 : 4));
    printf("%-34s %zu KiB in %.0fms: %.0f KiB/s\n", "DfuSe download, timing 0", bytes * (quick ? 1 : 4) / 1024,
           zero, double(bytes * (quick ? 1 : 4)) / 1024 / (zero / 1000));
    if (!quick) {
        const double f4 = dfuseDownload(Timing::stm32f4(), bytes);
        printf("%-34s %zu KiB in %.0fms: %.1f KiB/s\n", "DfuSe download, F4 datasheet", bytes / 1024, f4,
               double(bytes) / 1024 / (f4 / 1000));
        const double field = dfuseDownload(Timing::reportedInField(), bytes);
        printf("%-34s %zu KiB in %.0fms: %.1f KiB/s\n", "DfuSe download, field poll times", bytes / 1024, field,
               double(bytes) / 1024 / (field / 1000));
    }
    printf("failures %d\n", g_failures);
    return g_failures ? 1 : 0;
}
