#pragma once

#include <QString>

// The line under the path field: whether the file fits the MERRIDEX in its update mode, in plain
// words first, and what it holds in technical terms for the tooltip, the screen reader's
// description and the log at Start. Judged without any USB traffic.
struct FirmwareLine {
    bool good = false;
    QString line;    // for the owner
    QString details; // ids, elements and addresses; empty when there is nothing to add
};

FirmwareLine describeFirmwareFile(const QString& path);
