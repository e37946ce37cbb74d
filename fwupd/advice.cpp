/*
 * Puts together the sentences that tell a device's owner what went wrong and what to do next. The
 * functions keep no state and do not call each other: a caller picks the one that fits its case
 * and gets a new string built from the arguments alone. The system is an argument too, so the
 * wording for one system can be produced on another. From libusb only the error constants are
 * used, to choose between texts. The device name is set into running sentences after words such as
 * "The", so it must come without an article: "USB device" gives "The USB device left the USB bus".
 */
#include "advice.h"

#include "format.h"

#include <libusb.h>

namespace FwUpd {

std::string openFailureHint(HostOs os, int openResult, const VidPid& device)
{
    // Each system has its own case and there is no default, which lets a compiler warn when a
    // system is added to the enum. A result without a hint breaks out to the one empty return at
    // the end.
    switch (os) {
    case HostOs::Linux:
        if (openResult == LIBUSB_ERROR_ACCESS)
            return "Access to the device was denied. With the installed package, unplug the device and plug it in "
                   "again while logged in at this computer (not remotely). With a build from source, first run "
                   "sudo scripts/install-udev-rule in its folder, then unplug the device and plug it in again.";
        break;
    case HostOs::Windows:
        // ACCESS: WinUSB opens a device for one program at a time; the last word says so
        // (unopenedDeviceAdvice), no driver steps for a driver that is most likely right.
        if (openResult == LIBUSB_ERROR_NOT_SUPPORTED) {
            // The STM32 system bootloader, as Windows lists it, is the device users meet here.
            const std::string name = device.vendor == 0x0483 && device.product == 0xDF11
                                         ? std::string("\"STM32 BOOTLOADER\" (0483:DF11)")
                                         : format("the device %04X:%04X", unsigned(device.vendor), unsigned(device.product));
            // Device Manager's own steps, for a device without a driver and for one that another DFU
            // driver already holds (Windows often installs one by itself): no extra program to fetch.
            return "No usable driver is bound to the device. In Device Manager, right-click " + name +
                   " (or the name of the DFU driver bound to it) > Update driver > Browse my computer for "
                   "drivers > Let me pick from a list: choose Universal Serial Bus devices if asked for a device "
                   "type, or untick \"Show compatible hardware\" if a list of drivers shows; then WinUsb Device as "
                   "manufacturer and model > Next, confirm the warning, and unplug the device and plug it in "
                   "again. The section \"The WinUSB driver\" of the README (README.txt beside the program) shows "
                   "each step.";
        }
        // Any other result on Windows, a denied access included, adds nothing here.
        break;
    case HostOs::Other:
        break;
    }
    return {};
}

// Tries the pairs of system and result that have a known remedy, then falls back to a general
// text, so the result is never empty, unlike that of openFailureHint.
std::string unopenedDeviceAdvice(HostOs os, int openResult, const std::string& name)
{
    // The two shared halves enclose a remedy: this one ends in a colon and replug begins with a
    // comma, so the text between them must be a clause without a full stop.
    const std::string found = "The " + name + " was found, but this computer does not let the updater open it: ";
    const std::string replug = ", then unplug the " + name + " and plug it in again.";
    if (os == HostOs::Linux && openResult == LIBUSB_ERROR_ACCESS)
        return found +
               "the udev rule must be in place (the package installs it; see \"The udev rule\" in the README, "
               "/usr/share/doc/merridex-updater/README.md with the package)" +
               replug;
    // Worded in full instead of using the shared halves, because the likely cause is another
    // program and not a missing right or driver.
    if (os == HostOs::Windows && openResult == LIBUSB_ERROR_ACCESS)
        return "Another program may be using the " + name +
               " (a second copy of this updater, or another firmware tool): close it, then unplug the " + name +
               " and plug it in again. If no other program is open, its driver may be libusb-win32: bind WinUSB as "
               "\"The WinUSB driver\" in the README shows.";
    if (os == HostOs::Windows && openResult == LIBUSB_ERROR_NOT_SUPPORTED)
        return found + "bind the WinUSB driver to it (see \"The WinUSB driver\" in the README)" + replug;
    // Reached by every other pair, such as Linux with a result other than LIBUSB_ERROR_ACCESS, and
    // by HostOs::Other with any result.
    return "The " + name + " was found, but could not be opened: close any other program that may be using it" +
           replug;
}

std::string leftBusAdvice(const std::string& name)
{
    return "The " + name + " left the USB bus during the update: it was unplugged, or its cable or USB port failed.";
}

// Calls the firmware possibly incomplete, so it belongs to failures after which the memory can no
// longer be taken as untouched.
std::string changedDeviceAdvice(const std::string& name)
{
    return "The " + name +
           " was being written when the update stopped: its firmware may be incomplete. Keep it in firmware update "
           "mode (or put it back into that mode) and start the update again before using it.";
}

// Ends by stating that the device is unchanged, so it holds only while no erase or write has gone
// through. After that refusedPartWayAdvice fits, which makes no such promise.
std::string refusedFirstChangeAdvice(const std::string& name)
{
    return "The " + name +
           " refused to change its memory: the memory may be protected. Starting the update again will not help: "
           "contact the " +
           name + "'s maker through the firmware page; the " + name + " is unchanged.";
}

// Speaks of a repeated refusal only: after the first one, another start is still worth trying.
std::string refusedPartWayAdvice(const std::string& name)
{
    return "If the " + name +
           " refuses the update again at the same place, starting again will not help: contact the " + name +
           "'s maker through the firmware page.";
}

// States as a fact that the new firmware is in place, so it must not be used before the writing
// has succeeded.
std::string restartNotConfirmedAdvice(const std::string& name)
{
    return "The " + name +
           " holds the new firmware, but did not confirm its restart: unplug it and plug it in again.";
}

std::string emptyFileAdvice(const std::string& name)
{
    return "This file is empty: download the .dfu file made for the " + name + " again.";
}

// Asks for another file and not for another download, since fetching the same file again would
// change nothing. damagedFileAdvice is the reverse case.
std::string notDfuFileAdvice(const std::string& name)
{
    return "This is not a DFU firmware file: choose the .dfu file made for the " + name + ".";
}

std::string damagedFileAdvice(const std::string& name)
{
    return "This file was cut short or damaged: download it again from the " + name + "'s firmware page.";
}

std::string notDfuseFileAdvice(const std::string& name)
{
    return "This DFU file is not in the DfuSe format that the " + name + " takes: choose the .dfu file made for the " +
           name + ".";
}

// Offers both ways out, as broken content can come from a wrong file as well as from a bad copy.
std::string incompleteFileAdvice(const std::string& name)
{
    return "This is not a complete " + name + " firmware file: choose the .dfu file made for the " + name +
           ", or download it again.";
}

std::string otherDeviceFileAdvice(const std::string& name, const VidPid& fileIds)
{
    // The ids are padded to four hex digits, so a vendor of 0x483 shows as 0483. The casts give
    // the variadic call the unsigned int that %x expects.
    return format("This firmware file is for another device (%04x:%04x), not for the %s.", unsigned(fileIds.vendor),
                  unsigned(fileIds.product), name.c_str());
}

std::string nothingToWriteAdvice(const std::string& name)
{
    return "This file holds nothing to write into the " + name + ": choose the .dfu file made for the " + name + ".";
}

// target lands in parentheses in the middle of the sentence, so it must be a clause without a
// capital or a full stop.
std::string unnamedTargetCaution(const std::string& name, const std::string& target)
{
    return "This file fits the " + name + "'s update mode, but it does not say that it is " + name + " firmware (" +
           target + "): write it only if it came from the " + name + "'s firmware page.";
}

} // namespace FwUpd
