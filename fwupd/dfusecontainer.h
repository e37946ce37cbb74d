#pragma once

#include "context.h"
#include "packeddata.h"

#include <cstdint>
#include <memory>
#include <string>

namespace FwUpd {

class DfuFile;

// The DfuSe container between a file's prefix and its DFU suffix:
//   DfusePrefix, then targetCount x (DfuseTarget, then elementCount x (DfuseElement, data)).
// Each record's read takes a reader of exactly the record's size (Reader::sub), fills the record
// from it and checks it, raising code 3 (FileInvalid) through the context when the check fails.

struct DfusePrefix {
    static constexpr uint32_t Size = 11;

    std::string signature; // "DfuSe"
    uint8_t version = 0;   // 1
    uint32_t imageSize = 0;
    uint8_t targetCount = 0;

    void read(ContextImpl& context, PackedData::Reader reader);
};

struct DfuseTarget {
    static constexpr uint32_t Size = 274;

    std::string signature; // "Target"
    uint8_t altSetting = 0;
    bool named = false;
    std::string name; // 255 bytes, NUL bytes included
    uint32_t targetSize = 0;
    uint32_t elementCount = 0;

    void read(ContextImpl& context, PackedData::Reader reader);
};

// An element header; its size data bytes follow it in the container.
struct DfuseElement {
    static constexpr uint32_t Size = 8;

    uint32_t address = 0;
    uint32_t size = 0;

    // Nothing to check in the header alone; the walk checks that the data is there.
    void read(PackedData::Reader reader);
};

// Receives the parts of a container as DfuseContainerWalker::walk reaches them. Exceptions thrown
// here end the walk and travel on unchanged.
class DfuseVisitor {
public:
    virtual ~DfuseVisitor() = default;

    // After target header number index (1-based) was read and checked; matches tells whether it is
    // for the alternate setting the walk was asked about.
    virtual void onTarget(int index, const DfuseTarget& target, bool matches);

    // For each element (1-based within its target) of a matching target only, once it is known that
    // all of its size bytes are present: data points at its first byte inside DfuFile::data.
    virtual void onElement(const DfuseTarget& target, int elementIndex, const DfuseElement& element,
                           const uint8_t* data);
};

// Walks the DfuSe container of a loaded file with no USB traffic at all. The DfuSe download walks
// with itself as visitor and writes what onElement gives it; a check pass (quiet, no visitor) refuses
// a broken file before the device is touched. Both read the same records in the same order:
//
//   class Download : DfuseVisitor {
//       void onElement(const DfuseTarget&, int, const DfuseElement& e, const uint8_t* data) override
//       { downloadElement(e.address, int32_t(e.size), data); }
//   };
//   DfuseContainerWalker walker(context, *file);
//   walker.walk(iface->altSetting, &download);   // raises on the first defect
//   startAddress = walker.startAddress();
//
// Failures, all raised with code 3 (FileInvalid):
//   "File too small for a DfuSe file"      fewer than 293 bytes (prefix + one target + one element header)
//   "No valid DfuSe signature", "DFU format revision %i not supported", "No valid target signature",
//   "File too small for element size"      an element's data runs past the container end
//   "DfuSe file is truncated: header of target %i is missing"
//   "DfuSe file is truncated: header of element %i of target %i is missing"
//                                          a count promises more headers than the container holds
// Elements seen before a failure have already been given to the visitor.
class DfuseContainerWalker {
public:
    // The file must outlive the walker; the container is DfuFile::data from prefixSize up to
    // totalSize - suffixSize.
    DfuseContainerWalker(std::shared_ptr<Context> context, const DfuFile& file);

    // Quiet: log nothing but the failure (for a check pass). Off by default.
    void setQuiet(bool quiet) { m_quiet = quiet; }

    // Walks the whole container, logging its Info/Warning lines; elements of targets for another
    // alternate setting are checked and skipped (a Warning says so). visitor may be null.
    void walk(int altSetting, DfuseVisitor* visitor);

    // A quiet walk without visitor, whatever setQuiet said: raises on the first defect, logs nothing else.
    void check();

    // Address of the first element of the whole file (of any target); 0 until one was read. It is
    // set before that element reaches the visitor.
    uint32_t startAddress() const { return m_startAddress; }

    // Number of element headers read so far, over all targets.
    uint32_t elementsRead() const { return m_elementsRead; }

    static constexpr uint32_t MinimumSize = DfusePrefix::Size + DfuseTarget::Size + DfuseElement::Size;

private:
    ContextImpl& ctx() const { return *m_context->impl(); }
    // Logs unless the walk is quiet.
    void note(int level, const char* format, ...) FWUPD_PRINTF_FORMAT(3, 4);
    void walkTarget(PackedData::Reader& container, int index, int altSetting, DfuseVisitor* visitor);

    std::shared_ptr<Context> m_context;
    const DfuFile& m_file;
    bool m_quiet = false;
    uint32_t m_startAddress = 0;
    uint32_t m_elementsRead = 0;
};

} // namespace FwUpd
