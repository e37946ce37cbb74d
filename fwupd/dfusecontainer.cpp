/*
 * Parses the DfuSe container of a loaded file front to back and raises on the first defect. One
 * cursor moves through the prefix, each target header and each element with its data, so every
 * record must be consumed in full for the next to be found. A visitor, if given, hears of each
 * target, and of the elements of matching targets once their data is known to be present. The
 * start address and element count belong to the latest walk.
 */
#include "dfusecontainer.h"

#include "dfufile.h"

#include <cstdarg>

namespace FwUpd {

void DfusePrefix::read(ContextImpl& context, PackedData::Reader reader)
{
    // Fields are taken in file order and must add up to Size: 5 + 1 + 4 + 1 = 11 bytes.
    signature = reader.readString(5);
    version = reader.readU8();
    imageSize = reader.readU32();
    targetCount = reader.readU8();

    // Checked before the version, so that a file of another kind is reported as such and not as an
    // unsupported revision.
    if (signature != "DfuSe")
        context.raise(ErrorCode::FileInvalid, "No valid DfuSe signature");
    if (version != 1)
        context.raisef(ErrorCode::FileInvalid, "DFU format revision %i not supported", int(version));
}

void DfuseTarget::read(ContextImpl& context, PackedData::Reader reader)
{
    // 6 + 1 + 4 + 255 + 4 + 4 = 274 bytes, which is Size. The name field takes its 255 bytes
    // whether or not the target is named.
    signature = reader.readString(6);
    altSetting = reader.readU8();
    named = reader.readU32() != 0;
    name = reader.readString(255);
    targetSize = reader.readU32();
    elementCount = reader.readU32();

    if (signature != "Target")
        context.raise(ErrorCode::FileInvalid, "No valid target signature");
}

void DfuseElement::read(PackedData::Reader reader)
{
    address = reader.readU32();
    size = reader.readU32();
}

void DfuseVisitor::onTarget(int, const DfuseTarget&, bool) {}

void DfuseVisitor::onElement(const DfuseTarget&, int, const DfuseElement&, const uint8_t*) {}

DfuseContainerWalker::DfuseContainerWalker(std::shared_ptr<Context> context, const DfuFile& file)
    : m_context(std::move(context)), m_file(file)
{
}

void DfuseContainerWalker::note(int level, const char* format, ...)
{
    if (m_quiet)
        return;
    va_list args;
    va_start(args, format);
    ctx().vlogf(level, ErrorCode::General, format, args);
    va_end(args);
}

void DfuseContainerWalker::check()
{
    // Kept so that a walker that was already quiet stays quiet afterwards.
    const bool wasQuiet = m_quiet;
    m_quiet = true;
    try {
        // No altSetting byte equals -1, so no target matches, yet headers and data sizes are still
        // checked.
        walk(-1, nullptr);
    } catch (...) {
        // Restored on failure too, or later walks of this object would log nothing.
        m_quiet = wasQuiet;
        throw;
    }
    m_quiet = wasQuiet;
}

void DfuseContainerWalker::walk(int altSetting, DfuseVisitor* visitor)
{
    // Starting afresh lets the same walker run again; otherwise the first element of a second walk
    // would not set the start address.
    m_startAddress = 0;
    m_elementsRead = 0;

    // Without prefix and suffix; sizes that do not fit the data (never after a load) leave nothing.
    const DfuFile& file = m_file;
    // The prefix is compared before it is subtracted, so the difference cannot fall below zero.
    // With totalSize 1000, prefixSize 0 and suffixSize 16, the container is 984 bytes.
    const bool consistent = file.data.size() >= file.totalSize && file.prefixSize <= file.totalSize &&
                            file.suffixSize <= file.totalSize - file.prefixSize;
    const uint32_t containerSize = consistent ? file.totalSize - file.prefixSize - file.suffixSize : 0;
    PackedData::Reader container(consistent ? file.data.data() + file.prefixSize : nullptr, containerSize);

    // Inconsistent sizes end here as well, because their reader is empty.
    if (!container.canRead(MinimumSize))
        ctx().raise(ErrorCode::FileInvalid, "File too small for a DfuSe file");

    DfusePrefix prefix;
    prefix.read(ctx(), container.sub(DfusePrefix::Size));
    note(LogLevel::Info, "file contains %i DFU images", int(prefix.targetCount));

    for (int index = 1; index <= prefix.targetCount; ++index)
        walkTarget(container, index, altSetting, visitor);

    // Extra bytes after the last target are only a Warning, so a padded file still passes.
    if (!container.atEnd())
        note(LogLevel::Warning, "%d bytes leftover", int(container.remaining()));
    note(LogLevel::Info, "done parsing DfuSe file");
}

void DfuseContainerWalker::walkTarget(PackedData::Reader& container, int index, int altSetting,
                                      DfuseVisitor* visitor)
{
    note(LogLevel::Info, "parsing DFU image %i", index);
    // A count that promises more than the file holds is a damaged file, not a cursor fault.
    if (!container.canRead(DfuseTarget::Size))
        ctx().raisef(ErrorCode::FileInvalid, "DfuSe file is truncated: header of target %i is missing", index);
    DfuseTarget target;
    target.read(ctx(), container.sub(DfuseTarget::Size));
    note(LogLevel::Info, "image for alternate setting %i, (%i elements, total size = %i)", int(target.altSetting),
         int(target.elementCount), int(target.targetSize));

    const bool matches = target.altSetting == altSetting;
    if (!matches)
        note(LogLevel::Warning, "Image does not match current alternate setting.\n"
                                "Please rerun with the correct -a option setting to download this image!");
    if (visitor)
        visitor->onTarget(index, target, matches);

    // The counter is 64-bit because elementCount can be 4294967295, which a 32-bit counter could
    // never exceed. A false count ends at the header check below, as each round uses up at least 8
    // bytes.
    for (uint64_t number = 1; number <= target.elementCount; ++number) {
        const int elementIndex = int(number);
        note(LogLevel::Info, "parsing element %i, ", elementIndex);
        if (!container.canRead(DfuseElement::Size))
            ctx().raisef(ErrorCode::FileInvalid,
                         "DfuSe file is truncated: header of element %i of target %i is missing", elementIndex,
                         index);
        DfuseElement element;
        element.read(container.sub(DfuseElement::Size));
        note(LogLevel::Info, "address = 0x%08x, size = %i", element.address, int(element.size));

        // Counts elements of every target, before the data check, so an element whose data is cut
        // short is included.
        if (m_elementsRead++ == 0)
            m_startAddress = element.address;
        if (!container.canRead(element.size))
            ctx().raise(ErrorCode::FileInvalid, "File too small for element size");

        // The visitor gets the data in place, before the cursor moves on. An element of size 0 is
        // reported too, and its pointer must not be read.
        if (matches && visitor)
            visitor->onElement(target, elementIndex, element, container.current());
        // Done for targets that do not match as well, since the next header starts right after
        // this data.
        container.skip(element.size);
    }
}

} // namespace FwUpd
