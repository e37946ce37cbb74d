#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

// The line under the path field: what the file shows about itself, in plain words first (MERRIDEX
// firmware, a file that fits the MERRIDEX's update mode without saying that it is MERRIDEX firmware,
// or what is wrong with it), and what it holds in technical terms for the tooltip, the screen
// reader's description and the log at Start. Judged without any USB traffic.
struct FirmwareLine {
    bool good = false;    // the update can write it
    bool caution = false; // good, but the file does not say that it is MERRIDEX firmware
    QString line;    // for the owner
    QString details; // ids, elements and addresses; empty when there is nothing to add
};

FirmwareLine describeFirmwareFile(const QString& path);
// The plain sentence on a file that the update could not load, for the log after the Error: the
// verdict on a folder or on a path with nothing behind it, else the advice the loader's Error carries.
QStringList describeLoadFailure(const QString& path, const std::vector<std::string>& advice);
// The verdict on a folder, or on a path with nothing behind it, which needs no read of the file
// (cheap enough for the GUI thread); nothing for a file.
std::optional<FirmwareLine> describeWithoutReading(const QString& path);
