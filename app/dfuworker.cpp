#include "dfuworker.h"

#include "context.h"
#include "dfufile.h"
#include "dfuupdater.h"
#include "firmwareline.h"
#include "updatesettings.h"

#include <memory>
#include <string>

namespace {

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
    UpdateSettings::configure(*context);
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
        UpdateSettings::configure(updater);
        success = updater.update();
        if (success)
            emit succeeded(updater.verified, updater.restarted);
    } catch (...) {
        // update() reports every failure itself; this only keeps "one finished per run" true
        // should building the updater fail (out of memory).
        emit log(errorRecord(FwUpd::ErrorCode::General, "Firmware update stopped by an unexpected error"));
    }
    emit finished(success);
}

void DfuWorker::checkFile(QString filename)
{
    const FirmwareLine verdict = describeFirmwareFile(filename);
    emit fileChecked(filename, verdict.good, verdict.line, verdict.details);
}
