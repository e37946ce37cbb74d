// The DfuSe memory map an alternate setting's name carries, parsed from an arbitrary string.

#include "fuzztarget.h"

#include "memorylayout.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    FwUpd::MemoryLayout layout;
    layout.parse(*FuzzSupport::quietContext()->impl(), text);

    for (const FwUpd::MemorySegment& segment : layout.segments()) {
        if (segment.start > segment.end)
            continue; // a range that wraps past 4 GiB holds no address
        for (uint32_t address : {segment.start, segment.end}) {
            const FwUpd::MemorySegment* found = layout.find(address);
            if (!found || found->start > address || address > found->end)
                FuzzSupport::fail("find misses an address of a segment");
            (void)layout.isReadable(address);
            (void)layout.isErasable(address);
            (void)layout.isWriteable(address);
        }
    }
    return 0;
}
