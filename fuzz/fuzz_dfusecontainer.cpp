// The DfuSe container walk over a firmware file read from arbitrary bytes.
//
// The input is a whole file except the last four bytes, the suffix CRC, which this target appends
// itself: mutated inputs then keep a valid suffix whenever they keep its signature, so the walk
// also meets every suffix length and prefix that a real file can carry.

#include "fuzztarget.h"

#include "crc32.h"
#include "dfufile.h"
#include "dfusecontainer.h"

#include <vector>

namespace {

volatile unsigned g_sink;

// Checks that every element the walk hands out lies inside the container and reads all of it.
class BoundsVisitor : public FwUpd::DfuseVisitor {
public:
    explicit BoundsVisitor(const FwUpd::DfuFile& file)
        : m_begin(file.data.data() + file.prefixSize), m_end(file.data.data() + file.totalSize - file.suffixSize)
    {
    }

    void onElement(const FwUpd::DfuseTarget&, int, const FwUpd::DfuseElement& element, const uint8_t* data) override
    {
        if (data < m_begin || data > m_end || element.size > uint64_t(m_end - data))
            FuzzSupport::fail("element data outside the container");
        for (uint32_t i = 0; i < element.size; ++i)
            m_sum += data[i];
    }

    unsigned sum() const { return m_sum; }

private:
    const uint8_t* m_begin;
    const uint8_t* m_end;
    unsigned m_sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    FwUpd::Crc32 crc;
    crc.update(bytes.data(), bytes.size());
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(uint8_t(crc.value() >> shift));

    FwUpd::DfuFile file(FuzzSupport::quietContext());
    try {
        file.loadBytes(bytes.data(), bytes.size());
    } catch (const FwUpd::Error&) {
        return 0;
    }

    FwUpd::DfuseContainerWalker walker(FuzzSupport::quietContext(), file);
    BoundsVisitor visitor(file);
    try {
        walker.walk(0, &visitor);
    } catch (const FwUpd::Error&) {
    }
    try {
        walker.check();
    } catch (const FwUpd::Error&) {
    }
    g_sink = visitor.sum(); // keeps the reads
    return 0;
}
