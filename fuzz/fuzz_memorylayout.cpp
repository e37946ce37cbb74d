// The DfuSe memory map an alternate setting's name carries, parsed from an arbitrary string.

#include "fuzztarget.h"

#include "memorylayout.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    FwUpd::MemoryLayout layout;
    try {
        layout.parse(*FuzzSupport::quietContext()->impl(), text);
    } catch (const FwUpd::Error&) {
        // A map that names memory past 0xFFFFFFFF is refused, and nothing of it is kept.
        if (!layout.segments().empty())
            FuzzSupport::fail("a refused map keeps segments");
        return 0;
    }

    for (const FwUpd::MemorySegment& segment : layout.segments()) {
        // Every segment is whole pages between its start and end: nothing wrapped in 32 bits.
        if (segment.start > segment.end || segment.pageSize == 0 ||
            (uint64_t(segment.end) - segment.start + 1) % segment.pageSize != 0)
            FuzzSupport::fail("a segment is not a run of whole pages inside the address space");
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
