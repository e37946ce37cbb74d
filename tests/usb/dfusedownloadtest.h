#pragma once
// What the tests of DfuSe downloads and whole DfuSe updates share: the emulated STM32 system
// bootloader on a bus that the real libusb sees, the engine's log and progress, the file's pieces,
// and what the device saw.
#include "dfufile.h"
#include "dfufinder.h"
#include "dfusedownload.h"
#include "dfuupdater.h"
#include "pollbudget.h"

#include "dfusebuilder.h"
#include "firmwarefolder.h"
#include "logrecorder.h"
#include "usbtestsupport.h"

#include "bus.h"
#include "dfusedevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using FwUpd::DfuseOptions;
using TestSupport::Bytes;
using TestSupport::DfuseBuilder;
using TestSupport::pattern;
using UsbEmu::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::IsEmpty;
namespace LogLevel = FwUpd::LogLevel;
namespace ErrorCode = FwUpd::ErrorCode;

namespace DfuseTest {

constexpr uint32_t kFlash = 0x08000000;
// Flash content before a test writes: anything but the erased 0xFF, so a write into a page that
// was not erased first shows (programming only clears bits).
constexpr uint32_t kOldContentSize = 0x40000;

inline std::string hex(const char* what, uint32_t address)
{
    char text[40];
    snprintf(text, sizeof text, "%s 0x%08x", what, address);
    return text;
}

inline std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& start)
{
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    return out;
}

inline std::vector<std::string> linesNotStartingWith(const std::vector<std::string>& lines, const std::string& start)
{
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.rfind(start, 0) != 0; });
    return out;
}

inline size_t count(const std::vector<std::string>& texts, const std::string& text)
{
    return size_t(std::count(texts.begin(), texts.end(), text));
}

// An element as the tests state it: where it goes and what it holds.
struct Piece {
    uint32_t address;
    Bytes data;
};

// Elements of the given addresses and sizes, each with its own byte pattern.
inline std::vector<Piece> piecesOf(const std::vector<std::pair<uint32_t, uint32_t>>& elements)
{
    std::vector<Piece> pieces;
    for (size_t i = 0; i < elements.size(); ++i)
        pieces.push_back({elements[i].first, pattern(elements[i].second, uint8_t(17 * i + 1))});
    return pieces;
}

// A container with one target for alternate setting 0 that holds the pieces in their order.
inline Bytes containerOf(const std::vector<Piece>& pieces)
{
    DfuseBuilder builder;
    builder.target(0);
    for (const Piece& piece : pieces)
        builder.element(piece.address, piece.data);
    return builder.build();
}

// What the device should see for the elements, one SET_ADDRESS + data block per chunk of the
// transfer size, erases left out.
inline std::vector<std::string> chunkSequence(const std::vector<Piece>& pieces, uint32_t transferSize = 2048)
{
    std::vector<std::string> out;
    for (const Piece& piece : pieces)
        for (uint32_t offset = 0; offset < piece.data.size(); offset += transferSize) {
            out.push_back(hex("SET_ADDRESS", piece.address + offset));
            out.push_back("DNLOAD 2 " + std::to_string(std::min<size_t>(transferSize, piece.data.size() - offset)));
        }
    return out;
}

// A download whose poll waits are recorded instead of slept.
struct RecordingDownload : FwUpd::DfuseDownload {
    template <class... Args>
    explicit RecordingDownload(Args&&... args) : DfuseDownload(std::forward<Args>(args)...)
    {
        pollWait = [this](unsigned milliseconds) { waits.push_back(milliseconds); };
    }
    std::vector<unsigned> waits;
};

// The bus first: it must exist before the engine's libusb context and outlive it.
class DfuseDownloadTest : public ::testing::Test {
protected:
    DfuseDownloadTest()
    {
        options->leave = true; // as the application runs it
        log.context->setProgressCallback(
            [this](float fraction, std::string text) { progress.emplace_back(fraction, std::move(text)); });
    }

    // Plugs the bootloader with old content in its first flash pages.
    void plug(UsbEmu::DfuseDevice::Config config = {})
    {
        stm32 = std::make_shared<UsbEmu::DfuseDevice>(std::move(config));
        stm32->load(0, kFlash, oldContent);
        device = bus.plug(stm32);
    }

    // Plugs the bootloader and hands over its first alternate setting opened, claimed and in
    // dfuIDLE, as the update procedure does; the transfer log starts empty.
    std::shared_ptr<FwUpd::DfuInterface> plugAndOpen(UsbEmu::DfuseDevice::Config config = {})
    {
        plug(std::move(config));
        return TestSupport::openOnlyInterface(bus, log, 0);
    }

    // The same bootloader plugged in again with its flash as it is now (after an unplug, or after
    // it left DFU mode), with no faults.
    void plugAgainWithTheSameFlash()
    {
        const UsbEmu::FlashMemory flash = stm32->memory(0);
        UsbEmu::DfuseDevice::Config config = stm32->config();
        config.faults = {};
        if (bus.isPresent(device))
            bus.unplug(device);
        stm32 = std::make_shared<UsbEmu::DfuseDevice>(config);
        for (const UsbEmu::MemorySegment& s : flash.segments())
            stm32->load(0, s.start, flash.peek(s.start, size_t(s.pageSize) * s.pages));
        device = bus.plug(stm32);
        bus.clearLog();
        log.clear();
    }

    std::shared_ptr<FwUpd::DfuFile> fileOf(const Bytes& bytes)
    {
        progress.clear();
        return TestSupport::loadFile(log, bytes);
    }

    // A whole update with the settings of the application: the bootloader's ids, the first
    // alternate setting, leave after the download (and any other DfuSe options given).
    bool update(std::shared_ptr<FwUpd::DfuFile> file, const DfuseOptions& dfuse = DfuseOptions{})
    {
        FwUpd::DfuUpdater updater(log.context, std::move(file));
        updater.finder.runtimeIds = FwUpd::VidPid{0x0483, 0xDF11};
        updater.finder.dfuIds = FwUpd::VidPid{0x0483, 0xDF11};
        updater.finder.altIndex = 0;
        *updater.dfuseOptions = dfuse;
        updater.dfuseOptions->leave = true;
        const bool ok = updater.update();
        verified = updater.verified;
        restarted = updater.restarted;
        return ok;
    }

    std::vector<FwUpd::LogMsg> errors() const
    {
        std::vector<FwUpd::LogMsg> out;
        for (const FwUpd::LogMsg& msg : log.records())
            if (msg.level == LogLevel::Error)
                out.push_back(msg);
        return out;
    }

    // The flash holds each piece, and the old content outside the erased pages is still there.
    void expectFlashHolds(const std::vector<Piece>& pieces, const std::vector<std::pair<uint32_t, uint32_t>>& keptOld)
    {
        for (const Piece& piece : pieces)
            EXPECT_TRUE(stm32->read(0, piece.address, piece.data.size()) == piece.data)
                << hex("element at", piece.address) << " differs";
        for (const auto& range : keptOld)
            EXPECT_TRUE(stm32->read(0, range.first, range.second) ==
                        Bytes(oldContent.begin() + (range.first - kFlash),
                              oldContent.begin() + (range.first - kFlash + range.second)))
                << hex("old content at", range.first) << " changed";
    }

    UsbEmu::Bus bus;
    LogRecorder log{LogLevel::Debug}; // Trace would switch on libusb's own debug output
    const Bytes oldContent = pattern(kOldContentSize, 0x5C);
    std::shared_ptr<UsbEmu::DfuseDevice> stm32;
    UsbEmu::Bus::DeviceId device = 0;
    std::shared_ptr<DfuseOptions> options = std::make_shared<DfuseOptions>();
    std::vector<std::pair<float, std::string>> progress;
    bool verified = false;  // what the last update() said it did
    bool restarted = false;

    // After a success whose leave stage met a fault: a device still on the bus has not restarted
    // (it answers a state other than the restart's) and the owner is told; one that has gone has
    // left DFU mode, as the leave request would have had it, and nothing is said.
    void expectRestartJudged(UsbEmu::Bus::DeviceId id)
    {
        const bool present = bus.isPresent(id);
        EXPECT_EQ(restarted, !present);
        if (present)
            EXPECT_THAT(log.texts(FwUpd::LogLevel::Warning), ::testing::ElementsAre(kNotRestartedText));
        else
            EXPECT_THAT(log.texts(FwUpd::LogLevel::Warning), ::testing::IsEmpty());
    }
    static constexpr const char* kNotRestartedText =
        "The MERRIDEX holds the new firmware, but did not confirm its restart: unplug it and plug it in again.";
};

const char* const kNotVerified = "The MERRIDEX cannot be read back; the firmware was written but not verified";
const char* const kLeftBeforeReadBack = "The MERRIDEX left the USB bus before its firmware could be read back: put it "
                                        "back into firmware update mode and start the update again.";
const std::string kCannotReadBack = "in memory that the MERRIDEX cannot read back were written but not verified";
// The F405's flash with its second 16 KiB sector erasable and writeable but not readable.
const char* const kWriteOnlySectorMap = "@Internal Flash  /0x08000000/01*016Kg,01*016Kf,02*016Kg,01*064Kg,07*128Kg";
// After any failure once the device has been written to.
const char* const kChanged = "The MERRIDEX was being written when the update stopped: its firmware may be incomplete. "
                             "Keep it in firmware update mode (or put it back into that mode) and start the update "
                             "again before using it.";

// Checks the read-back's invariant on a DfuSe sequence, placing block n at pointer + (n - 2) *
// blockSize as the host does: no byte is read back through the SET_ADDRESS and block number that
// wrote it, unless its block is read alone from its own address (block 2, the only UPLOAD after
// its SET_ADDRESS).
inline void expectNoReadRepeatsAWrite(const std::vector<std::string>& sequence, uint32_t blockSize)
{
    struct Transfer {
        uint32_t pointer;
        unsigned block;
        unsigned length;
    };
    std::map<uint32_t, std::pair<uint32_t, unsigned>> writtenBy; // byte -> pointer and block
    std::vector<std::vector<Transfer>> readRuns;                  // UPLOADs after each SET_ADDRESS
    uint32_t pointer = kFlash;
    for (const std::string& line : sequence) {
        unsigned a = 0, b = 0;
        if (sscanf(line.c_str(), "SET_ADDRESS 0x%x", &a) == 1) {
            pointer = a;
            readRuns.emplace_back();
        } else if (sscanf(line.c_str(), "DNLOAD %u %u", &a, &b) == 2 && a >= 2) {
            for (uint32_t i = 0; i < b; ++i)
                writtenBy[pointer + (a - 2) * blockSize + i] = {pointer, a};
        } else if (sscanf(line.c_str(), "UPLOAD %u %u", &a, &b) == 2 && a >= 2 && !readRuns.empty()) {
            readRuns.back().push_back({pointer, a, b});
        }
    }
    for (const std::vector<Transfer>& run : readRuns) {
        const bool alone = run.size() == 1 && run[0].block == 2;
        for (const Transfer& read : run) {
            const uint32_t start = read.pointer + (read.block - 2) * blockSize;
            for (uint32_t i = 0; i < read.length && !alone; ++i) {
                const auto writer = writtenBy.find(start + i);
                if (writer != writtenBy.end() && writer->second == std::make_pair(read.pointer, read.block)) {
                    ADD_FAILURE() << hex("byte at", start + i) << " read back through the pointer and block "
                                  << read.block << " that wrote it";
                    return;
                }
            }
        }
    }
}

// The DFU request of a line of TransferLog::dfuRequests.
inline uint8_t requestOf(const std::string& line)
{
    static const char* const names[] = {"DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"};
    const std::string name = line.substr(0, line.find(' '));
    for (uint8_t request = 0; request < 7; ++request)
        if (name == names[request])
            return request;
    return 0xFF;
}


// Pages that already hold what the update would leave are compared, not erased and written

const char* const kKeptLine = "%u of %u pages already held the file and were left as they were";

inline std::string keptLine(unsigned kept, unsigned pages)
{
    char text[120];
    snprintf(text, sizeof text, kKeptLine, kept, pages);
    return text;
}

// The 16 KiB sectors at the start of the F405's flash that the data blocks of a transfer sequence
// went to (block n at the pointer + (n - 2) * 2048).
inline std::set<uint32_t> sectorsWritten(const std::vector<std::string>& sequence)
{
    std::set<uint32_t> sectors;
    uint32_t pointer = 0;
    for (const std::string& line : sequence) {
        unsigned a = 0, b = 0;
        if (sscanf(line.c_str(), "SET_ADDRESS 0x%x", &a) == 1)
            pointer = a;
        else if (sscanf(line.c_str(), "DNLOAD %u %u", &a, &b) == 2 && a >= 2 && b > 0)
            for (uint32_t at = pointer + (a - 2) * 2048; at < pointer + (a - 2) * 2048 + b; at += 0x4000)
                sectors.insert(at & ~0x3FFFu);
    }
    return sectors;
}

inline std::set<uint32_t> sectorsErased(const std::vector<std::string>& sequence)
{
    std::set<uint32_t> sectors;
    for (const std::string& line : sequence) {
        unsigned a = 0;
        if (sscanf(line.c_str(), "ERASE_PAGE 0x%x", &a) == 1)
            sectors.insert(a & ~0x3FFFu);
    }
    return sectors;
}


class DfuseSkipUnchangedTest : public DfuseDownloadTest {
protected:
    // As the application runs it.
    static DfuseOptions appOptions()
    {
        DfuseOptions dfuse;
        dfuse.sequentialBlocks = true;
        dfuse.verify = true;
        dfuse.skipUnchanged = true;
        return dfuse;
    }

    // The flash as an update of the pieces leaves it: every 16 KiB sector they touch erased, then
    // the pieces written.
    void holdAsAnUpdateLeavesIt(const std::vector<Piece>& pieces)
    {
        for (const Piece& piece : pieces)
            for (uint32_t sector = piece.address & ~0x3FFFu; sector < piece.address + piece.data.size();
                 sector += 0x4000)
                stm32->load(0, sector, Bytes(0x4000, 0xFF));
        holdBytesOnly(pieces);
    }

    void holdBytesOnly(const std::vector<Piece>& pieces)
    {
        for (const Piece& piece : pieces)
            stm32->load(0, piece.address, piece.data);
    }

    // Success, verified, the flash holds the pieces; only the sectors erased in this update were
    // written; the progress never moved back.
    void expectSuccessHolding(bool ok, const std::vector<Piece>& pieces)
    {
        const std::vector<std::string> sequence = bus.log().dfuseSequence();
        EXPECT_TRUE(ok);
        expectFlashHolds(pieces, {});
        const std::set<uint32_t> erased = sectorsErased(sequence);
        for (uint32_t sector : sectorsWritten(sequence))
            EXPECT_TRUE(erased.count(sector)) << hex("written, not erased: sector", sector);
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1].first, progress[i].first) << progress[i].second;
    }
};

// Two elements in two sectors; each row says what the flash held before.
const std::vector<std::pair<uint32_t, uint32_t>> kTwoSectors = {{kFlash, 5000}, {0x08004000, 3000}};
// Two elements that share the first sector, a gap of 0xFF between them.
const std::vector<std::pair<uint32_t, uint32_t>> kSharedSector = {{kFlash, 3000}, {kFlash + 6000, 4000}};

inline void asAnUpdateLeavesIt(UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces)
{
    for (const Piece& piece : pieces)
        for (uint32_t sector = piece.address & ~0x3FFFu; sector < piece.address + piece.data.size(); sector += 0x4000)
            d.load(0, sector, Bytes(0x4000, 0xFF));
    for (const Piece& piece : pieces)
        d.load(0, piece.address, piece.data);
}

// As an update leaves it, with one byte changed.
inline std::function<void(UsbEmu::DfuseDevice&, const std::vector<Piece>&)> changedAt(uint32_t address)
{
    return [address](UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces) {
        asAnUpdateLeavesIt(d, pieces);
        d.load(0, address, Bytes(1, uint8_t(d.read(0, address, 1)[0] ^ 0x10)));
    };
}

} // namespace DfuseTest
