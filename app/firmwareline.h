#pragma once

#include <QString>

#include <optional>

// The line under the path field: whether the file fits the MERRIDEX in its update mode, in plain
// words first, and what it holds in technical terms for the tooltip, the screen reader's
// description and the log at Start. Judged without any USB traffic.
struct FirmwareLine {
    bool good = false;
    QString line;    // for the owner
    QString details; // ids, elements and addresses; empty when there is nothing to add
};

FirmwareLine describeFirmwareFile(const QString& path);
// The verdict on a folder, or on a path with nothing behind it, which needs no read of the file
// (cheap enough for the GUI thread); nothing for a file.
std::optional<FirmwareLine> describeWithoutReading(const QString& path);
