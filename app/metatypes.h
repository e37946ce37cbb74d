#pragma once

#include "logmsg.h"

#include <QMetaType>

// Log records travel from the worker thread to the window by value through queued connections.
// Qt 5 also needs the run-time registration, which MainWindow does once per process.
Q_DECLARE_METATYPE(FwUpd::LogMsg)
