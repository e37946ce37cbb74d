#pragma once
// The engine's advice: the plain sentences that follow an Error and tell the owner what a failure
// means for the device and what to do about it, in one place to reword them.

#include "vidpid.h"

#include <string>

namespace FwUpd {

// The operating systems whose USB access the engine gives advice on.
enum class HostOs { Linux, Windows, Other };

#if defined(_WIN32)
constexpr HostOs kHostOs = HostOs::Windows;
#elif defined(__linux__)
constexpr HostOs kHostOs = HostOs::Linux;
#else
constexpr HostOs kHostOs = HostOs::Other;
#endif

// What the user can do when opening the device failed with the libusb error openResult on the
// given system: the text of the Warning that follows "Cannot open DFU device ...", or empty when
// there is nothing to add. Linux: the udev rule after a denied access. Windows: binding the
// WinUSB driver when libusb cannot use the bound driver (not supported).
std::string openFailureHint(HostOs os, int openResult, const VidPid& device);

// The last word of a search that found no device it could use although a matching one could not be
// opened (openResult): what to do about it on this system, for the device called name.
std::string unopenedDeviceAdvice(HostOs os, int openResult, const std::string& name);

// After a failure, for the device called name:
// it left the bus (unplugged, cable or port);
std::string leftBusAdvice(const std::string& name);
// an erase or write may have reached it: its firmware may be incomplete, start again;
std::string changedDeviceAdvice(const std::string& name);
// it refused the update's first erase or write, before anything was changed: protected memory;
std::string refusedFirstChangeAdvice(const std::string& name);
// it refused an erase or write after others had gone through: the next step if that repeats.
std::string refusedPartWayAdvice(const std::string& name);

// After a success whose device still answers, in a state other than the restart's.
std::string restartNotConfirmedAdvice(const std::string& name);

// About a firmware file, judged before any device is involved, for the device called name:
// it holds no byte;
std::string emptyFileAdvice(const std::string& name);
// it has no DFU suffix at all: a raw image, a text file, anything but a DFU file;
std::string notDfuFileAdvice(const std::string& name);
// it was cut short, or its bytes do not match its suffix's CRC;
std::string damagedFileAdvice(const std::string& name);
// it is a DFU file, but not of the DfuSe kind;
std::string notDfuseFileAdvice(const std::string& name);
// its DfuSe content is broken although its suffix is whole;
std::string incompleteFileAdvice(const std::string& name);
// its suffix names another device, fileIds;
std::string otherDeviceFileAdvice(const std::string& name, const VidPid& fileIds);
// it holds nothing for the memory the update writes;
std::string nothingToWriteAdvice(const std::string& name);
// It fits the device's update mode but does not name the device as its target: target says what it
// names instead ("its target is named ..." or "its target has no name"). Not a refusal: a caution.
std::string unnamedTargetCaution(const std::string& name, const std::string& target);

} // namespace FwUpd
