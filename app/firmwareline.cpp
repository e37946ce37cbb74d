#include "firmwareline.h"

#include "firmwarecheck.h"
#include "updatesettings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace {

QString tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

// Whole KB, rounded, at least 1: "200 KB" for 204,800 bytes.
qint64 kilobytes(uint64_t bytes) { return std::max<qint64>(1, qint64(std::llround(double(bytes) / 1024.0))); }

} // namespace

std::optional<FirmwareLine> describeWithoutReading(const QString& path)
{
    const QFileInfo info(path);
    FirmwareLine result;
    if (info.isDir())
        result.line = tr("This is a folder, not a firmware file: choose the .dfu file in it.");
    else if (!info.exists())
        result.line = tr("There is no file at this path: check its name, or choose the file with Browse.");
    else
        return std::nullopt;
    return result;
}

FirmwareLine describeFirmwareFile(const QString& path)
{
    if (const std::optional<FirmwareLine> told = describeWithoutReading(path))
        return *told;
    FirmwareLine result;
    const FwUpd::FirmwareVerdict verdict =
        FwUpd::judgeFirmwareFile(path.toUtf8().toStdString(), UpdateSettings::kDeviceName,
                                 UpdateSettings::kBootloaderIds, UpdateSettings::kAltIndex);
    if (!verdict.good) {
        result.line = QString::fromStdString(verdict.problem); // the engine's plain sentence
        return result;
    }
    result.good = true;
    const qint64 size = kilobytes(verdict.found.bytes);
    // A file that names no device fits any, the MERRIDEX's update mode among them (another device's
    // file is refused above, with its ids).
    result.line = verdict.found.ids.vendor < 0 && verdict.found.ids.product < 0
                      ? tr("Firmware for the MERRIDEX's update mode (the file names no device), %1 KB.").arg(size)
                      : tr("Firmware for the MERRIDEX's update mode, %1 KB.").arg(size);
    result.details = QString::fromStdString(verdict.summary);
    return result;
}
