#include <gtest/gtest.h>

#include <tarnwick_dat/error.hpp>

namespace tarnwick_dat {
namespace {

TEST(DatErrorTest, DebugFormsOfPayloadVariants) {
  EXPECT_EQ(DatError(DatError::NotFound{0x13000000}).debug(), "NotFound(318767104)");
  EXPECT_EQ(DatError(DatError::BinRead{DecodeError::unexpected_eof()}).debug(),
            "BinRead(failed to fill whole buffer)");
  EXPECT_EQ(DatError(DatError::Corruption{"node \"7\"\n"}).debug(),
            "Corruption(\"node \\\"7\\\"\\n\")");
  EXPECT_EQ(DatError(DatError::DuplicateNamespacedId{"ns", 3}).debug(),
            "DuplicateNamespacedId { namespace: \"ns\", file_id: 3 }");
  EXPECT_EQ(DatError(DatError::PathError{"/no/such", IoError::from_os(ENOENT)}).debug(),
            "PathError { path: \"/no/such\", source: Os { code: 2, kind: NotFound, message: \"No "
            "such file or directory\" } }");
  EXPECT_EQ(DatError(DatError::Io{IoError::unexpected_eof()}).debug(),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })");
}

TEST(DatErrorTest, KindsFollowDeclarationOrder) {
  EXPECT_EQ(DatError(DatError::Io{IoError::unexpected_eof()}).kind(), DatError::Kind::Io);
  EXPECT_EQ(static_cast<int>(DatError(DatError::Other{"x"}).kind()), 11);
  EXPECT_EQ(static_cast<int>(DatError(DatError::PathError{"p", IoError::from_os(EACCES)}).kind()),
            10);
  EXPECT_EQ(fmt::format("{}", DatError(DatError::NotFound{1})), "NotFound(1)");
}

TEST(DecodeErrorTest, ContextIsAppendedInOrderAndFramed) {
  DecodeError e = DecodeError::unexpected_eof();
  EXPECT_EQ(e.text(), "failed to fill whole buffer");
  e.add_context({"While parsing field 'bit_flags' in DatFileEntry", "crates/tarnwick-dat/src/lib",
                 12, std::nullopt});
  e.add_context({"second", "f", 3, std::nullopt});
  ASSERT_EQ(e.context().size(), 2u);
  const std::string text = e.text();
  EXPECT_NE(text.find("Backtrace"), std::string::npos);
  EXPECT_NE(text.find("Error: failed to fill whole buffer\n"), std::string::npos);
  const auto first = text.find(
      " 0: While parsing field 'bit_flags' in DatFileEntry\n"
      "     at crates/tarnwick-dat/src/lib:12\n");
  const auto second = text.find(" 1: second\n     at f:3\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(e.text(true).find("\x1b[1mfailed to fill whole buffer\x1b[0m"), std::string::npos);
  EXPECT_EQ(DatError(DatError::BinRead{e}).debug(), "BinRead(" + text + ")");
}

}  // namespace
}  // namespace tarnwick_dat
