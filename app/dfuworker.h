#pragma once

#include "metatypes.h"

#include <QObject>
#include <QString>
#include <QStringList>

// Runs one firmware update per call of run() on the worker thread and turns the engine's
// callbacks into signals. Holds no state between runs.
class DfuWorker : public QObject {
    Q_OBJECT

public:
    explicit DfuWorker(QObject* parent = nullptr) : QObject(parent) {}

signals:
    void finished(bool success);
    void log(FwUpd::LogMsg msg);
    void progress(float x, QString desc);
    // Just before finished(true): whether the engine read the firmware back and found it equal to
    // the file, and whether the device was told to leave its update mode and so has restarted.
    void succeeded(bool verified, bool restarted);
    // Just before finished(false): the failure's Error and its advice, the plain sentences the
    // engine gave with it (what the failure means for the device, what to do).
    void failed(QString error, QStringList advice);
    // The verdict of checkFile on the file at filename: good or bad, the plain sentence for the
    // owner, the technical summary of a good file (empty otherwise), and whether a good file leaves
    // it to the owner to know that it is MERRIDEX firmware (FirmwareLine::caution).
    void fileChecked(QString filename, bool good, QString line, QString details, bool caution);

public slots:
    // Every run ends with exactly one finished(), its last signal.
    void run(QString filename);
    // Judges the file for the MERRIDEX without any USB traffic; answers with fileChecked.
    void checkFile(QString filename);
};
