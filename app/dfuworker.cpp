#include "dfuworker.h"

#include "context.h"
#include "dfufile.h"
#include "dfuupdater.h"
#include "error.h"
#include "firmwarecheck.h"
#include "firmwareline.h"
#include "updatesettings.h"

#include <memory>
#include <optional>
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

QStringList toQStringList(const std::vector<std::string>& texts)
{
    QStringList list;
    for (const std::string& text : texts)
        list << QString::fromStdString(text);
    return list;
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
    std::string error = "Failed to load firmware file";
    try {
        FwUpd::loadFirmwareFile(*file, filename.toUtf8().toStdString());
        loaded = true;
    } catch (const FwUpd::Error& e) {
        advice = e.advice;
        error = e.what();
    } catch (...) {
    }
    if (!loaded) {
        emit log(errorRecord(FwUpd::ErrorCode::FileRead, "Failed to load firmware file"));
        // After the loader's Error and this one, what is wrong with the file in plain words: the
        // failure's advice.
        const QStringList plain = describeLoadFailure(filename, advice);
        for (const QString& sentence : plain)
            emit log(record(FwUpd::LogLevel::Warning, FwUpd::ErrorCode::General, sentence.toStdString()));
        emit failed(QString::fromStdString(error), plain);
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
        else if (const std::optional<FwUpd::Error>& failure = updater.failure())
            emit failed(QString::fromStdString(failure->what()), toQStringList(failure->advice));
    } catch (...) {
        // update() reports every failure itself; this only keeps "one finished per run" true
        // should building the updater fail (out of memory).
        const char* const stopped = "Firmware update stopped by an unexpected error";
        emit log(errorRecord(FwUpd::ErrorCode::General, stopped));
        emit failed(QString::fromLatin1(stopped), {});
    }
    emit finished(success);
}

void DfuWorker::checkFile(QString filename)
{
    const FirmwareLine verdict = describeFirmwareFile(filename);
    emit fileChecked(filename, verdict.good, verdict.line, verdict.details, verdict.caution);
}
