#include "dfuworker.h"

#include "context.h"
#include "dfufile.h"
#include "dfuupdater.h"
#include "firmwarecheck.h"
#include "firmwareline.h"
#include "updatesettings.h"

#include <memory>
#include <string>
#include <vector>

namespace {

FwUpd::LogMsg record(int level, int code, const std::string& text)
{
    FwUpd::LogMsg msg;
    msg.level = level;
    msg.code = code;
    msg.text = text;
    return msg;
}

FwUpd::LogMsg errorRecord(int code, const char* text) { return record(FwUpd::LogLevel::Error, code, text); }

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

    bool loaded = false;
    std::vector<std::string> advice;
    try {
        FwUpd::loadFirmwareFile(*file, filename.toUtf8().toStdString());
        loaded = true;
    } catch (const FwUpd::Error& e) {
        advice = e.advice;
    } catch (...) {
    }
    if (!loaded) {
        emit log(errorRecord(FwUpd::ErrorCode::FileRead, "Failed to load firmware file"));
        // After the loader's Error and this one, what is wrong with the file in plain words.
        for (const QString& sentence : describeLoadFailure(filename, advice))
            emit log(record(FwUpd::LogLevel::Warning, FwUpd::ErrorCode::General, sentence.toStdString()));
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
    emit fileChecked(filename, verdict.good, verdict.line, verdict.details, verdict.caution);
}
