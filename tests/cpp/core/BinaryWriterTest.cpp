/*
 * Exercises a writer whose output reaches the target path only when commit() is called. Each test
 * works in its own folder, so counting the folder's entries reveals any temporary file left
 * behind. The tests cover the byte layout, an abandoned writer, kept permissions, targets that
 * cannot be opened, and a device that rejects writes.
 */
#include "core/BinaryWriter.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

using varnik::core::BinaryWriter;
using varnik::testing::file_bytes;
using varnik::testing::matrix_of;
using varnik::testing::scratch_path;
using varnik::testing::write_file;

namespace {

namespace fs = std::filesystem;

// A fresh folder of its own, removed afterwards.
class BinaryWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override { fs::remove_all(folder); }
  std::string path(const std::string& name) const { return (folder / name).string(); }
  // Subdirectories and symlinks count too, since the iterator yields whatever the folder holds
  // directly.
  std::size_t entries() const { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); }

  fs::path folder = scratch_path("binary_writer");
};

TEST_F(BinaryWriterTest, WritesLittleEndianFieldsAndFloatsOnCommit) {
  BinaryWriter out(path("f"), "test file");
  out.write<int32_t>(-2);
  out.write<uint64_t>(0x0102030405060708u);
  out.write_floats(matrix_of(1, 2, {1.0f, -2.0f}));
  out.commit();
  // The 20 bytes are 4 for the int32_t, 8 for the uint64_t with its lowest byte 08 first, and 4
  // for each float. The length is given because the literal contains NUL bytes.
  const std::string expected("\xfe\xff\xff\xff\x08\x07\x06\x05\x04\x03\x02\x01\x00\x00\x80\x3f\x00\x00\x00\xc0", 20);
  EXPECT_EQ(file_bytes(path("f")), expected);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(BinaryWriterTest, TargetChangesOnlyAtCommit) {
  write_file(path("f"), "old");
  {
    BinaryWriter abandoned(path("f"), "test file");
    abandoned.write<int32_t>(1);
    // close() without commit() must leave the target alone, and so must the destructor at the end
    // of this block.
    abandoned.close();
    EXPECT_EQ(file_bytes(path("f")), "old");
  }
  EXPECT_EQ(file_bytes(path("f")), "old");
  EXPECT_EQ(entries(), 1u) << "the temporary file of an abandoned writer stays behind";

  BinaryWriter out(path("f"), "test file");
  out.write<uint8_t>('n');
  EXPECT_EQ(file_bytes(path("f")), "old");
  out.commit();
  EXPECT_EQ(file_bytes(path("f")), "n");
}

TEST_F(BinaryWriterTest, ReplacedFileKeepsItsPermissions) {
  write_file(path("f"), "old");
  // These bits are 0640, which differs from the common default of 0644, so a replacement created
  // with default permissions would be noticed.
  fs::permissions(path("f"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  BinaryWriter out(path("f"), "test file");
  out.commit();
  struct stat status {};
  ASSERT_EQ(::stat(path("f").c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(BinaryWriterTest, UnusableTargetsAreRefusedAtOpen) {
  fs::create_directory(folder / "dir");
  // A link to itself can never be resolved, so opening through it fails.
  fs::create_symlink(folder / "loop", folder / "loop");
  for (const std::string& target : {path("dir"), path("missing/f"), path("loop"), path("a") + '\0' + "b"}) {
    try {
      BinaryWriter out(target, "test file");
      ADD_FAILURE() << target << " was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), ("Cannot open file for writing: " + target).c_str());  // up to a NUL
    }
  }
  // Only dir and loop may remain; a third entry would be a leftover temporary file or a file named
  // "a" made from the name cut at its NUL.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(BinaryWriterTest, FailedWriteNamesTheKindOfFile) {
  // Linux provides this device, where every write fails as if the disk were full.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  BinaryWriter out("/dev/full", "test file");
  out.write<uint64_t>(1);
  try {
    // The write above stands outside the try block, so the failure has to surface here and not
    // from write().
    out.commit();
    ADD_FAILURE() << "the write to a full device succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to write test file: /dev/full");
  }
  EXPECT_THROW(out.commit(), std::runtime_error) << "a failed file must not be committed later";
}

}  // namespace
