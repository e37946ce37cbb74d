/*
 * Exercises the bounds-checked byte cursors, Reader and Writer, and the CRC-32 accumulator.
 * Parameterized suites push each read width and each partial write through the same assertions,
 * while the plain tests cover strings, sub-cursors, huge counts and rewinding. Expected overruns
 * go through expectOutOfRange, which checks exception type and message together, so the two
 * message constants must match the cursors' text exactly. Buffers are larger than the length given
 * to the cursor where a step past the end has to show. The checksum is compared with fixed values
 * and with a separate bitwise calculation.
 */
#include "crc32.h"
#include "error.h"
#include "packeddata.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using PackedData::Reader;
using PackedData::Writer;

namespace {

const std::string kReaderExceeded = "PackedData::Reader : length of data exceeded";
const std::string kWriterExceeded = "PackedData::Writer : length of data exceeded";

// Runs action, which must throw the cursors' range error with the given text.
template <class Action>
void expectOutOfRange(Action&& action, const std::string& text)
{
    // Handlers are tried in order, so an engine error gets its own message before the
    // std::out_of_range handler is considered. An exception of another type leaves the helper and
    // fails the test in GoogleTest.
    try {
        action();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const FwUpd::Error&) {
        ADD_FAILURE() << "a cursor threw an engine error";
    } catch (const std::out_of_range& error) {
        // Catching the standard base alone would accept a range error thrown by a container, so
        // the dynamic type has to be the cursors' own class too.
        EXPECT_NE(dynamic_cast<const PackedData::error_OutOfRange*>(&error), nullptr);
        // Compares by content, since one side is a std::string.
        EXPECT_EQ(error.what(), text);
    }
}

} // namespace

// ---- Reader ----------------------------------------------------------------------------------

struct ReadCase {
    // Doubles as the suffix of the generated test name, so it has to be unique and made of letters
    // and digits.
    const char* name;
    // How far the position must move. It also serves as the reader's length in the one-byte-short
    // test, which skips a byte first, so it must lie between 1 and 4.
    uint32_t width;
    std::function<uint32_t(Reader&)> read;
    uint32_t expected; // over the bytes 01 02 03 04 (for Skip: the byte after it)
};

// GoogleTest finds this overload through the argument's namespace and prints the name in failures
// instead of a raw byte dump.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Little-endian reads put the first byte lowest, so U24 gives 0x01 + 0x0200 + 0x030000 = 0x030201,
// while the BE form gives 0x010203. Skip peeks through current() without consuming, so its width
// stays 3. Sub takes its value from the child, yet the parent is the one that must have moved by
// 2.
std::vector<ReadCase> readCases()
{
    return {
        {"U8", 1, [](Reader& r) { return r.readU8(); }, 0x01},
        {"U16", 2, [](Reader& r) { return r.readU16(); }, 0x0201},
        {"U24", 3, [](Reader& r) { return r.readU24(); }, 0x030201},
        {"U32", 4, [](Reader& r) { return r.readU32(); }, 0x04030201},
        {"U16BE", 2, [](Reader& r) { return r.readU16BE(); }, 0x0102},
        {"U24BE", 3, [](Reader& r) { return r.readU24BE(); }, 0x010203},
        {"U32BE", 4, [](Reader& r) { return r.readU32BE(); }, 0x01020304},
        {"Skip", 3, [](Reader& r) { r.skip(3); return uint32_t(*r.current()); }, 0x04},
        {"Sub", 2, [](Reader& r) { return uint32_t(r.sub(2).readU16()); }, 0x0201},
    };
}

class ReaderWidthTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderWidthTest, ReadsInByteOrderAndAdvancesByItsWidth)
{
    const ReadCase& c = GetParam();
    // 0xEE lies behind the declared length of 4, so a value containing it would mean a read beyond
    // the end.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0xEE};
    Reader reader(bytes, 4);
    EXPECT_EQ(c.read(reader), c.expected);
    EXPECT_EQ(reader.position(), c.width);
    EXPECT_EQ(reader.remaining(), 4 - c.width);
}

// For U32 the length is 4 and one byte is skipped, leaving 3 where 4 are needed. The position must
// stay at 1, so these reads have to check their whole width before moving. The array holds four
// bytes after the skipped one, enough for even an unchecked read to stay inside it.
TEST_P(ReaderWidthTest, OneByteShortThrowsAndLeavesThePosition)
{
    const ReadCase& c = GetParam();
    const uint8_t bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04};
    Reader reader(bytes, c.width); // after the first byte, one byte fewer than the width is left
    reader.skip(1);
    expectOutOfRange([&] { c.read(reader); }, kReaderExceeded);
    EXPECT_EQ(reader.position(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReaderWidthTest, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, RunsOutAfterAWholeField)
{
    const uint8_t bytes[] = {0x34, 0x12, 0x99};
    Reader reader(bytes, 2);
    EXPECT_EQ(reader.readU16(), 0x1234);
    EXPECT_TRUE(reader.atEnd());
    expectOutOfRange([&] { reader.readU8(); }, kReaderExceeded);
    EXPECT_EQ(reader.position(), 2u);
    EXPECT_EQ(reader.remaining(), 0u);
}

// A zero byte is ordinary data here: the count decides the length, not a terminator.
TEST(Reader, StringKeepsNulBytes)
{
    const uint8_t bytes[] = {'D', 'f', 0, 'S', 'e'};
    Reader reader(bytes, sizeof bytes);
    const std::string text = reader.readString(5);
    // The explicit 5 matters, because without it the literal would end at its embedded NUL and
    // compare as "Df".
    EXPECT_EQ(text, std::string("Df\0Se", 5));
    EXPECT_EQ(text[2], '\0');
    EXPECT_TRUE(reader.atEnd());
}

// Unlike the fixed-width reads, a failing readString uses up what is there: with 3 of 6 bytes
// available the position ends at 3. Reading zero characters at the end is still allowed.
TEST(Reader, ShortStringThrowsWithTheBytesBeforeConsumed)
{
    const uint8_t bytes[] = {'T', 'a', 'r', 'g', 'e', 't'};
    Reader reader(bytes, 3);
    expectOutOfRange([&] { reader.readString(6); }, kReaderExceeded);
    EXPECT_EQ(reader.position(), 3u);
    EXPECT_EQ(reader.readString(0), "");
}

TEST(Reader, SubTakesExactlyWhatIsLeftOrNothing)
{
    std::vector<uint8_t> bytes(15);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    Reader parent(bytes.data(), uint32_t(bytes.size()));
    parent.skip(5); // 10 left
    // One more than the 10 bytes left must be refused without moving the parent. The same count
    // succeeds below, once 11 are left.
    expectOutOfRange([&] { parent.sub(11); }, kReaderExceeded);
    EXPECT_EQ(parent.position(), 5u);

    parent.rewind();
    parent.skip(4); // 11 left
    Reader child = parent.sub(11);
    EXPECT_EQ(parent.remaining(), 0u);
    EXPECT_EQ(child.position(), 0u);
    EXPECT_EQ(child.remaining(), 11u);
    // The child looks at the parent's bytes in place, starting at offset 4, but counts its own
    // position from 0. After one read and a skip of 9 it stands at 10, which is parent byte 14,
    // its last.
    EXPECT_EQ(child.current(), bytes.data() + 4);
    EXPECT_EQ(child.readU8(), 4);
    child.skip(9);
    EXPECT_EQ(child.readU8(), 14);
    expectOutOfRange([&] { child.readU8(); }, kReaderExceeded);
}

TEST(Reader, HugeCountsDoNotWrapAround)
{
    const uint8_t bytes[] = {1, 2, 3, 4};
    Reader reader(bytes, 4);
    reader.skip(2);
    // From position 2, adding this maximum in 32 bits wraps to 1, and adding one less wraps to 0.
    // Both would look smaller than the length 4, so the check must compare the count with what
    // remains.
    const uint32_t huge = std::numeric_limits<uint32_t>::max();
    EXPECT_FALSE(reader.canRead(huge));
    EXPECT_FALSE(reader.canRead(huge - 1));
    EXPECT_TRUE(reader.canRead(2));
    EXPECT_FALSE(reader.canRead(3));
    expectOutOfRange([&] { reader.skip(huge); }, kReaderExceeded);
    expectOutOfRange([&] { reader.sub(huge - 1); }, kReaderExceeded);
    EXPECT_EQ(reader.position(), 2u);
}

TEST(Reader, UnboundedLengthReadsACheckedRecord)
{
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // With the largest length the cursor no longer limits anything in practice, so the caller must
    // already know the record's size. The reads here take 2 + 4 = 6 bytes, exactly the array.
    Reader reader(bytes, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(reader.readU16(), 0x2211);
    EXPECT_EQ(reader.readU32(), 0x66554433u);
    EXPECT_EQ(reader.current(), bytes + 6);
    reader.rewind();
    EXPECT_EQ(reader.readU8(), 0x11);
}

// ---- Writer ----------------------------------------------------------------------------------

// Bytes past the capacity hold this value, so a write beyond it shows.
constexpr uint8_t kGuard = 0xA5;

TEST(Writer, CommandBufferOfFiveBytes)
{
    std::array<uint8_t, 6> buffer;
    buffer.fill(kGuard);
    Writer writer(buffer.data(), 5);
    writer.putU8(0x21);
    // Stored low byte first as 00 00 00 08, which fills the capacity of 5 exactly. The next byte
    // must throw and leave the sixth untouched.
    writer.putU32(0x08000000);
    EXPECT_EQ(buffer, (std::array<uint8_t, 6>{0x21, 0x00, 0x00, 0x00, 0x08, kGuard}));
    EXPECT_FALSE(writer.canWrite(1));
    expectOutOfRange([&] { writer.putU8(0x41); }, kWriterExceeded);
    EXPECT_EQ(writer.position(), 5u);
    EXPECT_EQ(buffer[5], kGuard);
}

struct PartialWriteCase {
    const char* name;
    uint32_t capacity;
    std::function<void(Writer&)> write;
    // Must have exactly capacity elements, and capacity may not exceed the 8-byte buffer of the
    // test.
    std::vector<uint8_t> written; // the buffer up to the capacity afterwards
};

void PrintTo(const PartialWriteCase& c, std::ostream* os) { *os << c.name; }

class PartialWriteTest : public ::testing::TestWithParam<PartialWriteCase> {};

// Multi-byte puts are not all or nothing: with room for 3, putU32(0x44332211) stores 11 22 33 and
// throws with the position at 3. A caller that catches the error must treat the field as torn.
TEST_P(PartialWriteTest, BytesBeforeTheEndStayWrittenThenItThrows)
{
    const PartialWriteCase& c = GetParam();
    std::array<uint8_t, 8> buffer;
    buffer.fill(kGuard);
    Writer writer(buffer.data(), c.capacity);
    expectOutOfRange([&] { c.write(writer); }, kWriterExceeded);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.capacity), c.written);
    EXPECT_EQ(writer.position(), c.capacity);
    for (size_t i = c.capacity; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], kGuard) << "written past the capacity at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Partial, PartialWriteTest,
    ::testing::Values(PartialWriteCase{"U32IntoThree", 3, [](Writer& w) { w.putU32(0x44332211); }, {0x11, 0x22, 0x33}},
                      PartialWriteCase{"U32IntoNone", 0, [](Writer& w) { w.putU32(0x44332211); }, {}},
                      PartialWriteCase{"U16IntoOne", 1, [](Writer& w) { w.putU16(0xBBAA); }, {0xAA}},
                      PartialWriteCase{"U8ThenU32IntoFour", 4,
                                       [](Writer& w) {
                                           w.putU8(0x21);
                                           w.putU32(0x08000000);
                                       },
                                       {0x21, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Writer, SkipAndSubCheckTheWholeWidthFirst)
{
    std::array<uint8_t, 8> buffer;
    buffer.fill(kGuard);
    Writer writer(buffer.data(), 6);
    writer.skip(2);
    // Only 4 of the 6 bytes are left, so 5 is refused without moving, in contrast to the puts
    // above. The largest count would wrap to 1 if it were added to the position.
    expectOutOfRange([&] { writer.skip(5); }, kWriterExceeded);
    expectOutOfRange([&] { writer.sub(5); }, kWriterExceeded);
    expectOutOfRange([&] { writer.skip(std::numeric_limits<uint32_t>::max()); }, kWriterExceeded);
    EXPECT_EQ(writer.position(), 2u);

    // Reserves offsets 2 to 4 for the child and moves the parent to 5, so both write into one
    // buffer without overlapping. The child is full after three bytes although the parent has
    // room, and the first two bytes keep the guard because skip stores nothing.
    Writer child = writer.sub(3);
    EXPECT_EQ(writer.position(), 5u);
    child.putU16(0x0201);
    child.putU8(0x03);
    expectOutOfRange([&] { child.putU8(0x04); }, kWriterExceeded);
    writer.putU8(0x06);
    EXPECT_EQ(buffer, (std::array<uint8_t, 8>{kGuard, kGuard, 0x01, 0x02, 0x03, 0x06, kGuard, kGuard}));

    writer.rewind();
    EXPECT_EQ(writer.position(), 0u);
    EXPECT_TRUE(writer.canWrite(6));
    EXPECT_FALSE(writer.canWrite(7));
}

// ---- CRC-32 ----------------------------------------------------------------------------------

namespace {

// The same checksum computed bit by bit, without a table.
uint32_t bitwiseCrc(uint32_t crc, const std::vector<uint8_t>& bytes)
{
    // Works from the lowest bit up: each step shifts right and folds in the reflected polynomial
    // when the bit shifted out was 1.
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return crc;
}

std::vector<uint8_t> ascii(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

} // namespace

TEST(Crc32, CheckValuesWithoutFinalInversion)
{
    struct Case {
        std::string input;
        uint32_t value;
    };
    // From 0xFFFFFFFF, no final inversion: the complement of the usual CRC-32 (0x352441C2 for
    // "abc", 0xCBF43926 for "123456789").
    for (const Case& c : {Case{"", 0xFFFFFFFFu}, Case{"abc", 0xCADBBE3Du}, Case{"123456789", 0x340BC6D9u}}) {
        FwUpd::Crc32 crc;
        const std::vector<uint8_t> bytes = ascii(c.input);
        crc.update(bytes.data(), bytes.size());
        EXPECT_EQ(crc.value(), c.value) << '"' << c.input << '"';
    }
}

TEST(Crc32, TableMatchesTheBitwiseDefinitionForEveryByte)
{
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint8_t(i);
    // Different start values show that the constructor's argument is used. From 0 the leading zero
    // byte changes nothing, so the checksum first moves at byte 1.
    for (uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
        FwUpd::Crc32 crc(start);
        crc.update(all.data(), all.size());
        EXPECT_EQ(crc.value(), bitwiseCrc(start, all)) << std::hex << start;
    }
}

TEST(Crc32, ByteByByteAndSplitUpdatesAgree)
{
    const std::vector<uint8_t> bytes = ascii("MERRIDEX firmware image, DfuSe");
    FwUpd::Crc32 whole;
    whole.update(bytes.data(), bytes.size());

    FwUpd::Crc32 single;
    for (uint8_t byte : bytes)
        single.update(byte);

    FwUpd::Crc32 split;
    split.update(bytes.data(), 7);
    // An empty update between two parts must leave the running value alone.
    split.update(bytes.data() + 7, 0);
    split.update(bytes.data() + 7, bytes.size() - 7);

    EXPECT_EQ(single.value(), whole.value());
    EXPECT_EQ(split.value(), whole.value());
    EXPECT_EQ(whole.value(), bitwiseCrc(0xFFFFFFFFu, bytes));
}
