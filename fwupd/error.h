#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace FwUpd {

// Codes carried by the Error record of a failure (LogMsg::code).
namespace ErrorCode {
enum : int {
    General = 0,         // general and protocol faults
    Usb = 1,             // a USB request or libusb call failed
    FileRead = 2,        // reading the firmware file failed
    FileInvalid = 3,     // the file's content is invalid or unsupported
    NeedsForce = 4,      // a DfuSe option needs force
    NoDevice = 5,        // no matching device
    MultipleDevices = 6, // more than one matching device
};
} // namespace ErrorCode

// The engine's exception; what() is the message that was logged just before it was thrown.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message, std::vector<std::string> advice = {})
        : std::runtime_error(message), code(code), advice(std::move(advice))
    {
    }
    int code;
    // The plain sentences logged as Warnings right after the Error, in order: what the failure means
    // for the owner and what to do about it. Empty when none was given.
    std::vector<std::string> advice;
};

} // namespace FwUpd
