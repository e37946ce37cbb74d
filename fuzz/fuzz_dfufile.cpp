// A firmware file read from arbitrary bytes: DFU suffix, CRC, prefixes, and the ids it names.

#include "fuzztarget.h"

#include "dfufile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FwUpd::DfuFile file(FuzzSupport::quietContext());
    try {
        file.loadBytes(data, size);
    } catch (const FwUpd::Error&) {
        return 0; // refused in the engine's own way
    }

    if (file.totalSize != size || file.data.size() != size)
        FuzzSupport::fail("the loaded image is not the input");
    if (uint64_t(file.prefixSize) + file.suffixSize > file.totalSize)
        FuzzSupport::fail("prefix and suffix overlap or exceed the file");

    FwUpd::VidPid match;
    file.fillMatch(&match);
    const FwUpd::VidPid ids = file.fileIds();
    if (match.vendor != ids.vendor || match.product != ids.product)
        FuzzSupport::fail("fillMatch does not give fileIds to an open pattern");
    return 0;
}
