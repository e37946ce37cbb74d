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
        result.line = QString::fromStdString(verdict.problem); // the engine's plain sentence on the defect
        return result;
    }
    result.good = true;
    const QString size = tr("%1 KB.").arg(kilobytes(verdict.found.bytes));
    // Every bootloader file of the MERRIDEX's chip family fits its update mode: only the target's
    // name says whose firmware it is.
    result.caution = !verdict.found.caution.empty();
    result.line = result.caution ? QString::fromStdString(verdict.found.caution) + QLatin1Char(' ') + size
                                 : tr("MERRIDEX firmware, %1").arg(size);
    result.details = QString::fromStdString(verdict.summary);
    return result;
}

QStringList describeLoadFailure(const QString& path, const std::vector<std::string>& advice)
{
    if (const std::optional<FirmwareLine> told = describeWithoutReading(path))
        return {told->line};
    QStringList sentences;
    for (const std::string& sentence : advice)
        sentences << QString::fromStdString(sentence);
    return sentences;
}
