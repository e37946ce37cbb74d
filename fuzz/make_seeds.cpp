// Writes the seed corpora under corpus/ again. Not part of the normal build:
//
//   cmake --build BUILD --target fuzz_make_seeds
//   BUILD/fuzz/fuzz_make_seeds ../shared/firmware tests/unit/memorylayout_test.cpp fuzz/corpus
//
// dfufile:        one real file unchanged, the real files cut down (each element keeps its first
//                 64 bytes, headers and suffix as in the original), plain images with every suffix
//                 and prefix form the loader knows.
// dfusecontainer: the cut-down real files and built containers with the defects the walk refuses;
//                 stored without their last four bytes, the CRC that the target appends itself.
// memorylayout:   every memory-map string of the memory-layout unit tests.

#include "dfusebuilder.h"

#include "dfufile.h"
#include "dfusecontainer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace TestSupport;

namespace {

// An element shorter than this stays whole, because onElement takes the smaller of the two sizes.
// The type is uint32_t because std::min wants both its arguments to be of one type.
constexpr uint32_t kKeptElementBytes = 64;

// Replaces whatever the path held. The directory must exist already, which main sees to before its
// first call. A stream that cannot be opened ends the whole run through the exception that main
// catches.
void write(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    std::printf("%6zu %s\n", bytes.size(), path.string().c_str());
}

// Needs at least four bytes: with fewer, the unsigned subtraction would wrap to a huge size. The
// parameter is a copy, so the caller's array keeps its CRC.
Bytes withoutCrc(Bytes file)
{
    file.resize(file.size() - 4);
    return file;
}

// Rebuilds a real DfuSe file with each element cut to its first bytes.
class CutDown : public FwUpd::DfuseVisitor {
public:
    // Copies the suffix fields at once, so the file must be loaded before this object is made.
    explicit CutDown(const FwUpd::DfuFile& file)
    {
        Suffix suffix;
        suffix.bcdDevice = file.bcdDevice;
        suffix.vendor = uint16_t(file.ids.vendor);
        suffix.product = uint16_t(file.ids.product);
        suffix.bcdDfu = file.bcdDfu;
        m_builder.suffix(suffix);
    }

    // Opens the target that the following onElement calls add to, so a target has to be reported
    // before its elements. The copy through c_str() ends at the first zero byte of the name.
    void onTarget(int, const FwUpd::DfuseTarget& target, bool) override
    {
        m_builder.target(target.altSetting, target.named ? std::string(target.name.c_str()) : std::string());
    }

    void onElement(const FwUpd::DfuseTarget&, int, const FwUpd::DfuseElement& element, const uint8_t* data) override
    {
        // An element of 1000 bytes keeps its first 64, one of 16 keeps all 16. The address stays
        // as it was, and the bytes are copied, so the builder does not depend on data after the
        // call.
        m_builder.element(element.address, Bytes(data, data + std::min(element.size, kKeptElementBytes)));
    }

    Bytes build() const { return m_builder.build(); }

private:
    DfuseBuilder m_builder;
};

// The order matters: load fills the fields that the CutDown constructor reads, walk then feeds the
// targets and elements into cut, and only after that does build have the content to put together.
Bytes cutDown(const fs::path& realFile)
{
    auto context = std::make_shared<FwUpd::Context>();
    FwUpd::DfuFile file(context);
    file.load(realFile.string());
    CutDown cut(file);
    FwUpd::DfuseContainerWalker walker(context, file);
    walker.walk(0, &cut);
    return cut.build();
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator hands over the raw bytes; an istream_iterator would skip whitespace and
    // so damage a binary file.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes of a C string literal's body.
std::string unescape(const std::string& body)
{
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is copied as it stands.
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        const char c = body[++i];
        if (c >= '0' && c <= '7') {
            int value = 0;
            // Takes at most three octal digits, as C does: for \101 the value goes 1, 8, 65, which
            // is 'A', and in \1234 the 4 is left over as an ordinary character.
            for (int digits = 0; digits < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++digits, ++i)
                value = value * 8 + (body[i] - '0');
            // The digit loop stops one past the last digit, and the outer loop steps on once more:
            // without this step back the character after the escape would be lost.
            --i;
            out += char(value);
        } else {
            switch (c) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            // An escaped quote or backslash stands for itself.
            default: out += c; break;
            }
        }
    }
    return out;
}

void memoryMaps(const fs::path& testSource, const fs::path& dir)
{
    std::ifstream in(testSource);
    // Finds literals that begin with @ and captures the body without its quotes; an escaped quote
    // does not end the match. The re delimiter is needed because the pattern itself contains )",
    // which would close a plain raw string.
    const std::regex literal(R"re("(@(?:[^"\\]|\\.)*)")re");
    // Matches a line that opens a table entry, such as {"name", and captures the word that becomes
    // the seed's file name.
    const std::regex caseName(R"re(^\s*\{"(\w+)",)re");
    std::set<std::string> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::smatch name;
        const bool named = std::regex_search(line, name, caseName);
        for (auto it = std::sregex_iterator(line.begin(), line.end(), literal); it != std::sregex_iterator(); ++it) {
            const std::string map = unescape((*it)[1].str());
            // A map that occurs again is skipped, so the first place it occurs in names its file.
            if (!seen.insert(map).second)
                continue;
            // Without an entry name on the same line, the line number, counted from 1, makes the
            // name, such as line57.
            const std::string file = named ? name[1].str() : "line" + std::to_string(number);
            write(dir / (file + ".txt"), Bytes(map.begin(), map.end()));
        }
    }
    // A source that cannot be opened ends here too: getline fails at once and nothing is
    // collected.
    if (seen.empty())
        throw std::runtime_error("no memory maps found in " + testSource.string());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FIRMWARE_DIR MEMORYLAYOUT_TEST_CPP CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path firmware = argv[1];
    const fs::path corpus = argv[3];
    try {
        // Only these files are rewritten: inputs kept for a defect found by fuzzing stay.
        for (const char* name : {"dfufile", "dfusecontainer", "memorylayout"})
            fs::create_directories(corpus / name);

        const fs::path dfufile = corpus / "dfufile";
        const fs::path container = corpus / "dfusecontainer";
        write(dfufile / "spike-mboot.dfu", readFile(firmware / "spike-mboot.dfu"));
        for (const char* real : {"micropython-f407", "spike-mboot", "spike-firmware"}) {
            const Bytes cut = cutDown(firmware / (std::string(real) + ".dfu"));
            // spike-mboot is already in this directory uncut, so its cut form goes only to the
            // container corpus.
            if (std::string(real) != "spike-mboot")
                write(dfufile / (std::string(real) + "-cut.dfu"), cut);
            write(container / (std::string(real) + "-cut.bin"), withoutCrc(cut));
        }

        const Bytes image = pattern(64);
        write(dfufile / "plain-any-product.dfu", withSuffix(image, Suffix{}.withIds(0x1234, 0xFFFF).withDfuVersion(0x0100)));
        write(dfufile / "ti-prefix.dfu", withSuffix(concat(tiPrefix(0x40, 32), pattern(32)), Suffix{}.withDfuVersion(0x0100)));
        write(dfufile / "nxp-prefix.dfu", withSuffix(concat(nxpPrefix(1, 0x5A, 0xBF), pattern(32))));
        write(dfufile / "suffix-length-40.dfu", withSuffix(image, Suffix{}.withLength(40)));
        write(dfufile / "suffix-length-12.dfu", withSuffix(image, Suffix{}.withLength(12)));
        Suffix badCrc;
        badCrc.badCrc = true;
        write(dfufile / "crc-mismatch.dfu", withSuffix(image, badCrc));
        write(dfufile / "no-suffix.bin", pattern(40));

        // A function rather than one shared builder: every call starts afresh, so a defect set for
        // one seed does not carry over into the next.
        auto one = [] { return DfuseBuilder().target(0, "Internal Flash").element(0x08000000, 48); };
        write(container / "two-targets.bin", withoutCrc(one().target(1, "Option Bytes").element(0x1FFFC000, 16).build()));
        write(container / "ti-prefix.bin", withoutCrc(one().head(tiPrefix(0x20, 0)).build()));
        write(container / "suffix-length-40.bin", withoutCrc(one().suffix(Suffix{}.withLength(40)).build()));
        write(container / "leftover-bytes.bin", withoutCrc(one().trailing(pattern(7)).build()));
        // The builder was given one target with one element of 48 bytes, so the element count 3,
        // the element size 1000 and the target count 2 below each claim more than there is.
        write(container / "element-count-too-high.bin", withoutCrc(one().elementCount(3).build()));
        write(container / "element-size-too-big.bin", withoutCrc(one().elementSize(1000).build()));
        write(container / "target-count-too-high.bin", withoutCrc(one().targetCount(2).build()));
        write(container / "bad-version.bin", withoutCrc(one().version(2).build()));

        memoryMaps(argv[2], corpus / "memorylayout");
    } catch (const std::exception& error) {
        // Seeds written before the failure stay on disk.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
