#include "transferlog.h"

#include <cstdio>

#include "dfuconstants.h"

namespace UsbEmu {

namespace {

std::string printf1(const char* fmt, unsigned long a) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::string dfuText(const TransferRecord& r) {
    const Setup& s = r.setup;
    std::string text = dfuRequestName(s.bRequest);
    switch (s.bRequest) {
    case DFU_DETACH:
        text += " " + std::to_string(s.wValue);
        break;
    case DFU_DNLOAD:
    case DFU_UPLOAD:
        text += " " + std::to_string(s.wValue) + " " + std::to_string(s.wLength);
        break;
    default:
        break;
    }
    return text;
}

std::string replyText(const TransferRecord& r) {
    switch (r.outcome) {
    case TransferRecord::Outcome::Stall: return " -> STALL";
    case TransferRecord::Outcome::NoReply: return " -> NO REPLY";
    case TransferRecord::Outcome::Gone: return " -> GONE";
    case TransferRecord::Outcome::BusError: return " -> BUS ERROR";
    case TransferRecord::Outcome::Ack: break;
    }
    if (r.setup.bRequest == DFU_GETSTATUS && r.isDfu()) {
        if (r.reply.size() < 6)
            return " -> short " + std::to_string(r.reply.size());
        const uint32_t poll = r.reply[1] | r.reply[2] << 8 | r.reply[3] << 16;
        return std::string(" -> ") + dfuStateName(r.reply[4]) + " " + dfuStatusName(r.reply[0]) + " " +
               std::to_string(poll) + "ms";
    }
    if (r.setup.bRequest == DFU_GETSTATE && r.isDfu() && !r.reply.empty())
        return std::string(" -> ") + dfuStateName(r.reply[0]);
    return "";
}

} // namespace

bool TransferRecord::isDfu() const {
    return kind == Kind::Control && (setup.bmRequestType == 0x21 || setup.bmRequestType == 0xA1);
}

std::string TransferRecord::describe() const {
    char buf[160];
    switch (kind) {
    case Kind::SetAltSetting:
        snprintf(buf, sizeof buf, "[%d] SET_INTERFACE %u alt %u", device, interface, alt);
        return buf;
    case Kind::Reset:
        snprintf(buf, sizeof buf, "[%d] RESET", device);
        return buf;
    case Kind::Plug:
        snprintf(buf, sizeof buf, "[%d] PLUG %04x:%04x at address %u", device, vendor, product, address);
        return buf;
    case Kind::Unplug:
        snprintf(buf, sizeof buf, "[%d] UNPLUG", device);
        return buf;
    case Kind::Control:
        break;
    }
    if (isDfu())
        return "[" + std::to_string(device) + "] " + dfuText(*this) + replyText(*this);
    snprintf(buf, sizeof buf, "[%d] CONTROL %02x %02x %04x %04x %u", device, setup.bmRequestType, setup.bRequest,
             setup.wValue, setup.wIndex, setup.wLength);
    return buf + replyText(*this);
}

TransferLog TransferLog::ofDevice(int device) const {
    std::vector<TransferRecord> out;
    for (const TransferRecord& r : m_records)
        if (r.device == device)
            out.push_back(r);
    return TransferLog(std::move(out));
}

TransferLog TransferLog::dfuOnly() const {
    std::vector<TransferRecord> out;
    for (const TransferRecord& r : m_records)
        if (r.isDfu())
            out.push_back(r);
    return TransferLog(std::move(out));
}

size_t TransferLog::count(uint8_t dfuRequest) const {
    size_t n = 0;
    for (const TransferRecord& r : m_records)
        n += r.isDfu(dfuRequest);
    return n;
}

std::vector<std::string> TransferLog::dfuRequests(bool withReplies) const {
    std::vector<std::string> out;
    for (const TransferRecord& r : m_records)
        if (r.isDfu())
            out.push_back(dfuText(r) + (withReplies ? replyText(r) : ""));
    return out;
}

std::vector<std::string> TransferLog::dfuseSequence() const {
    std::vector<std::string> out;
    for (const TransferRecord& r : m_records) {
        if (r.isDfu(DFU_UPLOAD)) {
            out.push_back(dfuText(r));
            continue;
        }
        if (!r.isDfu(DFU_DNLOAD))
            continue;
        const Bytes& b = r.out;
        if (r.setup.wValue != 0 || b.empty())
            out.push_back(dfuText(r));
        else if (b[0] == DFUSE_SET_ADDRESS && b.size() == 5)
            out.push_back(printf1("SET_ADDRESS 0x%08lx", le32(b, 1)));
        else if (b[0] == DFUSE_ERASE && b.size() == 5)
            out.push_back(printf1("ERASE_PAGE 0x%08lx", le32(b, 1)));
        else if (b[0] == DFUSE_ERASE && b.size() == 1)
            out.push_back("MASS_ERASE");
        else if (b[0] == DFUSE_READ_UNPROTECT && b.size() == 1)
            out.push_back("READ_UNPROTECT");
        else
            out.push_back(printf1("COMMAND 0x%02lx", b[0]) + " len " + std::to_string(b.size()));
    }
    return out;
}

std::string TransferLog::dump() const {
    std::string s;
    for (const TransferRecord& r : m_records)
        s += r.describe() + "\n";
    return s;
}

const char* dfuRequestName(uint8_t request) {
    static const char* const names[] = {"DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"};
    return request < 7 ? names[request] : "REQUEST_?";
}

const char* dfuStateName(uint8_t state) {
    static const char* const names[] = {"appIDLE",          "appDETACH",   "dfuIDLE",
                                        "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                        "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                        "dfuUPLOAD-IDLE",   "dfuERROR"};
    return state < 11 ? names[state] : "state?";
}

const char* dfuStatusName(uint8_t status) {
    static const char* const names[] = {"OK",         "errTARGET",   "errFILE",   "errWRITE",
                                        "errERASE",   "errCHECK_ERASED", "errPROG", "errVERIFY",
                                        "errADDRESS", "errNOTDONE",  "errFIRMWARE", "errVENDOR",
                                        "errUSBR",    "errPOR",      "errUNKNOWN", "errSTALLEDPKT"};
    return status < 16 ? names[status] : "status?";
}

} // namespace UsbEmu
