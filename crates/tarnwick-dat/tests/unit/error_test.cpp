/*
 * Pins the exact text that errors turn into, so a change in wording, escaping or field order fails
 * a test. A DatError wraps one payload, some of which carry an IoError or a DecodeError, and is
 * rendered three ways: debug() for a structured form, one_line() for messages, and fmt, which is
 * checked against the debug form. DecodeError builds its own text from a root message plus context
 * entries added later, and both DatError forms embed that content. Expected strings are written
 * out in full, so they must change together with the formatting code.
 */
#include <gtest/gtest.h>

#include <string>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/record_cursor.hpp>

namespace tarnwick_dat {
namespace {

TEST(DatErrorTest, DebugFormsOfPayloadVariants) {
  EXPECT_EQ(DatError(DatError::NotFound{0x13000000}).debug(), "NotFound(318767104)");
  EXPECT_EQ(DatError(DatError::BinRead{DecodeError::unexpected_eof()}).debug(),
            "BinRead(failed to fill whole buffer)");
  // The payload is quoted and escaped: an inner quote gains a backslash and the line feed becomes
  // the two characters \n, so the debug text of this variant holds no raw line break.
  EXPECT_EQ(DatError(DatError::Corruption{"node \"7\"\n"}).debug(),
            "Corruption(\"node \\\"7\\\"\\n\")");
  // Payloads with two values print as named fields in braces, while those with a single value
  // print in parentheses.
  EXPECT_EQ(DatError(DatError::DuplicateNamespacedId{"ns", 3}).debug(),
            "DuplicateNamespacedId { namespace: \"ns\", file_id: 3 }");
  EXPECT_EQ(DatError(DatError::PathError{"/no/such", IoError::from_os(ENOENT)}).debug(),
            "PathError { path: \"/no/such\", source: Os { code: 2, kind: NotFound, message: \"No "
            "such file or directory\" } }");
  // The same end-of-data message appears bare under BinRead, but an IoError wraps it with its kind
  // and quotes it.
  EXPECT_EQ(DatError(DatError::Io{IoError::unexpected_eof()}).debug(),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })");
}

TEST(DatErrorTest, DebugTextIsValidUtf8WhateverThePayloadHolds) {
  struct Case {
    const char* name;
    std::string raw;
    std::string quoted;
  };
  const Case cases[] = {
      {"UTF-8 kept", "Tarn\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x97\xBA",
       "\"Tarn\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x97\xBA\""},
      {"Windows-1252 byte", "caf\xE9.dat", "\"caf\\xe9.dat\""},
      {"lone continuation and invalid leads", "\x80\xC0\xC1\xF5\xFF",
       "\"\\x80\\xc0\\xc1\\xf5\\xff\""},
      {"sequence cut by the end", "a\xE2\x82", "\"a\\xe2\\x82\""},
      {"cut sequence before ASCII", "\xE2\x82z", "\"\\xe2\\x82z\""},
      {"overlong and surrogate", "\xE0\x80\xAF\xED\xA0\x80", "\"\\xe0\\x80\\xaf\\xed\\xa0\\x80\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"escapes beside raw bytes", "\x01\"\xFE\\", "\"\\u{1}\\\"\\xfe\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error::quote_debug(c.raw), c.quoted);
    EXPECT_TRUE(utils::text::is_valid_utf8(error::quote_debug(c.raw)));
  }
  // Paths and text payloads go through the same quoting. (A Windows path is UTF-16 text, which
  // has no stray bytes: there the name with a ÿ comes out as UTF-8.)
#ifdef _WIN32
  EXPECT_EQ(
      DatError(DatError::PathError{L"/data/\u00FFportal.dat", IoError::from_os(ENOENT)}).debug(),
      "PathError { path: \"/data/\u00FFportal.dat\", source: Os { code: 2, kind: NotFound, "
      "message: \"No such file or directory\" } }");
#else
  // Here the path keeps 0xFF as a lone byte, so it is escaped rather than converted. The hex
  // escape in the literal ends at the p, which is not a hex digit.
  EXPECT_EQ(DatError(DatError::PathError{"/data/\xFFportal.dat", IoError::from_os(ENOENT)}).debug(),
            "PathError { path: \"/data/\\xffportal.dat\", source: Os { code: 2, kind: NotFound, "
            "message: \"No such file or directory\" } }");
#endif
  EXPECT_EQ(DatError(DatError::Corruption{"id \x93x\x94"}).debug(),
            "Corruption(\"id \\x93x\\x94\")");
}

TEST(DatErrorTest, KindsFollowDeclarationOrder) {
  EXPECT_EQ(DatError(DatError::Io{IoError::unexpected_eof()}).kind(), DatError::Kind::Io);
  // The numbers fix the positions of the last checked kinds: a variant inserted ahead of them
  // would shift both values and fail here.
  EXPECT_EQ(static_cast<int>(DatError(DatError::Other{"x"}).kind()), 11);
  EXPECT_EQ(static_cast<int>(DatError(DatError::PathError{"p", IoError::from_os(EACCES)}).kind()),
            10);
  EXPECT_EQ(fmt::format("{}", DatError(DatError::NotFound{1})), "NotFound(1)");
}

TEST(DecodeErrorTest, ContextIsAppendedInOrderAndFramed) {
  DecodeError e = DecodeError::unexpected_eof();
  // With no context the text is the bare message; the backtrace frame appears only once entries
  // are added.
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
  // This check must accompany the order check below: npos is the largest size_t, so a missing
  // second entry would still compare greater than the first.
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(e.text(true).find("\x1b[1mfailed to fill whole buffer\x1b[0m"), std::string::npos);
  // The decode text goes in unquoted, with its line breaks, unlike the Corruption text.
  EXPECT_EQ(DatError(DatError::BinRead{e}).debug(), "BinRead(" + text + ")");
  // The bold form of the debug text marks the same line; other variants have no bold part.
  EXPECT_EQ(DatError(DatError::BinRead{e}).debug(true), "BinRead(" + e.text(true) + ")");
  EXPECT_EQ(DatError(DatError::NotFound{5}).debug(true), "NotFound(5)");
}

// One line for messages: every variant, never a line break, the debug form only for the
// variants the library never raises.
TEST(DatErrorTest, OneLineForEveryVariant) {
  // Carries both kinds of context: one entry built from a record and field name, and one with free
  // text and an underlying IoError. On one line they follow the root message in parentheses, in
  // the order added and split by semicolons, with the cause after a colon.
  DecodeError header = DecodeError::unexpected_eof();
  header.add_context(error::ContextEntry::for_field("DatHeader", "root_offset", "lib", 3));
  header.add_context(
      error::ContextEntry{"rewinding after a failure", "lib", 9, IoError::from_os(EIO)});
  struct Case {
    DatError error;
    std::string line;
  };
  // The id in NotFound is hexadecimal here but decimal in the debug form, and the line feed inside
  // the Corruption text becomes a space.
  const Case cases[] = {
      {DatError::Io{IoError::unexpected_eof()}, "failed to fill whole buffer"},
      {DatError::Io{IoError::from_os(EIO)}, "Input/output error (os error 5)"},
      {DatError::Io{IoError::archive_changed()}, "the archive changed while it was being read"},
      {DatError::BinRead{DecodeError::not_enough_bytes()}, "not enough bytes in reader"},
      {DatError::BinRead{header},
       "failed to fill whole buffer (While parsing field 'root_offset' in DatHeader; rewinding "
       "after a failure: Input/output error (os error 5))"},
      {DatError::NotFound{0x13000abc}, "no file 0x13000abc in the archive"},
      {DatError::Corruption{"block chain at offset 1024\ncomes back"},
       "block chain at offset 1024 comes back"},
      {DatError::PathError{"/no/such", IoError::from_os(ENOENT)},
       "cannot open /no/such: No such file or directory (os error 2)"},
      {DatError::DuplicateId{7}, "DuplicateId(7)"},
      {DatError::DecompressionFailed{3}, "DecompressionFailed(3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.one_line(), c.line);
    // The expected flag is derived from the expected line, so it is true just for the row whose
    // text starts with that phrase.
    EXPECT_EQ(c.error.archive_changed(), c.line.starts_with("the archive changed"));
  }
  // A field's context entry names the record and the field as data, in the words of its message.
  const error::ContextEntry& field = header.context()[0];
  EXPECT_EQ(field.message, "While parsing field 'root_offset' in DatHeader");
  EXPECT_EQ(field.record, "DatHeader");
  EXPECT_EQ(field.field, "root_offset");
  // An entry made without for_field leaves the record name empty, which lets callers tell the two
  // apart without parsing the message.
  EXPECT_TRUE(header.context()[1].record.empty());
}

}  // namespace
}  // namespace tarnwick_dat
