/*
 * Exercises reading typed fields and float blocks from a binary file, along with the position kept
 * between reads. The fixture writes a test's bytes to a scratch path, opens a reader on it and
 * removes the file afterwards. Failures are checked by exception type, by message text, and by the
 * position staying where it was.
 */
#include "core/BinaryReader.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

using varnik::core::BinaryReader;
using varnik::testing::scratch_path;
using varnik::testing::values_of;
using varnik::testing::write_file;

namespace {

namespace fs = std::filesystem;

class BinaryReaderTest : public ::testing::Test {
 protected:
  // Removing a path that does not exist only returns false, so a test need not have created the
  // file.
  void TearDown() override { fs::remove(path); }
  // Reads bytes back through a reader of path.
  BinaryReader reader_of(const std::string& bytes) {
    write_file(path, bytes);
    return BinaryReader(path, "test file");
  }
  std::string malformed(const std::string& detail) const {
    return "Malformed test file: " + path + " (" + detail + ")";
  }

  std::string path = scratch_path("binary_reader");
};

TEST_F(BinaryReaderTest, ReadsLittleEndianFieldsAndFloats) {
  // The explicit length of 12 is needed because the literal holds NUL bytes; without it the string
  // would end after the first four.
  BinaryReader in = reader_of(std::string("\xfe\xff\xff\xff\x00\x00\x80\x3f\x00\x00\x00\xc0", 12));
  EXPECT_EQ(in.read<int32_t>("a"), -2);
  EXPECT_EQ(in.remaining(), 8u);
  EXPECT_EQ(values_of(in.read_floats(2, 1, "b")), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(in.position(), 12u);
  // Offset 4 is just past the int32_t, so the next read decodes 00 00 80 3f again, which is
  // 0x3f800000 or 1.0f.
  in.seek(4);
  EXPECT_EQ(in.read<float>("c"), 1.0f);
}

TEST_F(BinaryReaderTest, ReadingPastTheEndIsMalformedAndMovesNothing) {
  BinaryReader in = reader_of("abc");
  try {
    in.read<uint32_t>("the count");
    ADD_FAILURE() << "read past the end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), malformed("the file ends inside the count"));
  }
  EXPECT_EQ(in.position(), 0u);
  EXPECT_THROW(in.seek(4), std::runtime_error);
}

TEST_F(BinaryReaderTest, ClaimedSizesAreBoundedByTheFileBeforeAllocating) {
  BinaryReader in = reader_of(std::string(8, '\0'));
  try {
    // This asks for 2^42 floats, or 2^44 bytes, from a file of 8, so the error must come from
    // comparing sizes and not from a failed allocation.
    in.read_floats(int64_t{1} << 40, 4, "record 0");
    ADD_FAILURE() << "a record larger than the file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), malformed("the file ends inside record 0"));
  }
  // Twice the largest int64_t overflows the element count, and this case is expected as bad_alloc
  // instead of the malformed-file error.
  EXPECT_THROW(in.read_floats(std::numeric_limits<int64_t>::max(), 2, "record 1"), std::bad_alloc);
  EXPECT_EQ(in.position(), 0u);
}

TEST_F(BinaryReaderTest, OnlyAMissingFileCountsAsAbsent) {
  EXPECT_FALSE(BinaryReader::open_if_present(path, "test file").has_value());
  write_file(path, "x");
  EXPECT_EQ(BinaryReader::open_if_present(path, "test file")->remaining(), 1u);

  const std::string dir = scratch_path("binary_reader_dir");
  fs::create_directory(dir);
  // The file at path exists by now, so a name cut at its NUL would open it; both names must throw
  // and not come back as an empty optional.
  for (const std::string& unopenable : {dir, path + '\0' + "b"}) {
    try {
      BinaryReader::open_if_present(unopenable, "test file");
      ADD_FAILURE() << unopenable << " was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), ("Cannot open file for reading: " + unopenable).c_str());  // up to a NUL
    }
  }
  fs::remove(dir);
}

}  // namespace
