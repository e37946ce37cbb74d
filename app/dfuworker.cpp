#include "dfuworker.h"

#include "context.h"
#include "dfufile.h"
#include "dfuupdater.h"

#include <memory>
#include <string>

namespace {

// The fixed settings of every update.
const char* const kDeviceName = "MERRIDEX";
constexpr int kLogThreshold = FwUpd::LogLevel::Warning;
const FwUpd::VidPid kBootloaderIds{0x0483, 0xDF11};

FwUpd::LogMsg errorRecord(int code, const char* text)
{
    FwUpd::LogMsg msg;
    msg.level = FwUpd::LogLevel::Error;
    msg.code = code;
    msg.text = text;
    return msg;
}

} // namespace

void DfuWorker::run(QString filename)
{
    // A fresh engine for every run; nothing is carried over to the next one.
    auto context = std::make_shared<FwUpd::Context>();
    auto file = std::make_shared<FwUpd::DfuFile>(context);
    context->setDeviceName(kDeviceName);
    context->setLogLevel(kLogThreshold);
    context->setProgressCallback(
        [this](float fraction, std::string text) { emit progress(fraction, QString::fromStdString(text)); });
    context->setLogCallback([this](const FwUpd::LogMsg& msg) { emit log(msg); });

    try {
        file->load(filename.toUtf8().toStdString());
    } catch (...) {
        emit log(errorRecord(FwUpd::ErrorCode::FileRead, "Failed to load firmware file"));
        emit finished(false);
        return;
    }

    bool success = false;
    try {
        FwUpd::DfuUpdater updater(context, file);
        updater.finder.runtimeIds = kBootloaderIds;
        updater.finder.dfuIds = kBootloaderIds;
        updater.finder.altIndex = 0;
        updater.finder.altName.clear();
        updater.dfuseOptions->leave = true;
        updater.dfuseOptions->sequentialBlocks = true;
        // "Success" only when the device holds the file: read it back before the leave request.
        updater.dfuseOptions->verify = true;
        success = updater.update();
    } catch (...) {
        // update() reports every failure itself; this only keeps "one finished per run" true
        // should building the updater fail (out of memory).
        emit log(errorRecord(FwUpd::ErrorCode::General, "Firmware update stopped by an unexpected error"));
    }
    emit finished(success);
}
