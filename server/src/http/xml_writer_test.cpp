/*
 * Compares the escaping functions and the writer's whole output with exact strings, byte for byte.
 * The first test runs each input through both the text and the attribute form; the second builds
 * one document by chained calls.
 */
#include "http/xml_writer.h"

#include <gtest/gtest.h>

namespace zq::server {
namespace {

TEST(XmlWriterTest, EscapesTextAndAttributes) {
  struct Row {
    std::string_view in;
    std::string_view text;
    std::string_view attribute;
  };
  // The two forms differ only for the double quote, tab and line feed; the single quote stays as
  // it is in both.
  const Row rows[] = {
      {"plain", "plain", "plain"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'"},
      {"t\ta\nb\rc", "t\ta\nb&#13;c", "t&#9;a&#10;b&#13;c"},
      {"bell\x07", "bell\xEF\xBF\xBD", "bell\xEF\xBF\xBD"},  // XML has no way to carry controls
      {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},      // U+FFFE is no character
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(xml_escape_text(row.in), row.text);
    EXPECT_EQ(xml_escape_attribute(row.in), row.attribute);
  }
}

TEST(XmlWriterTest, WritesNestedElementsAndClosesWhatIsOpen) {
  XmlWriter writer;
  // The single close() ends the first D:response, so the second becomes its sibling. That one and
  // D:multistatus are still open when finish() runs, which supplies both end tags.
  writer.open("D:multistatus", {{"xmlns:D", "DAV:"}})
      .open("D:response")
      .text_element("D:href", "/a&b")
      .empty("D:collection")
      .raw("<x:y xmlns:x=\"u\"/>")
      .close()
      .open("D:response")
      .text("t<");
  EXPECT_EQ(writer.finish(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a&amp;b</D:href><D:collection/>"
            "<x:y xmlns:x=\"u\"/></D:response><D:response>t&lt;</D:response></D:multistatus>\n");
}

}  // namespace
}  // namespace zq::server
