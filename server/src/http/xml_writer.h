// A small writer of XML documents for WebDAV answers: elements opened and closed in order, text and
// attribute values escaped, and pre-written fragments inserted as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::server {

// `text` escaped for element content: "&", "<" and ">" as entity references; characters XML cannot
// carry at all (controls other than tab, line feed and carriage return, and bytes that are not
// UTF-8) as U+FFFD.
std::string xml_escape_text(std::string_view text);
// The same for a double-quoted attribute value, which also escapes '"', tab, line feed and
// carriage return.
std::string xml_escape_attribute(std::string_view text);

class XmlWriter {
 public:
  using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts the document with its XML declaration (UTF-8).
  XmlWriter();

  // Opens an element; `name` is written as given (with its prefix), attribute values are escaped.
  XmlWriter& open(std::string_view name, Attributes attributes = {});
  // Closes the innermost open element.
  XmlWriter& close();
  // An element with no content.
  XmlWriter& empty(std::string_view name, Attributes attributes = {});
  // An element holding only `text`.
  XmlWriter& text_element(std::string_view name, std::string_view text);
  XmlWriter& text(std::string_view text);
  // A fragment that is already well-formed XML with its namespaces declared inside it.
  XmlWriter& raw(std::string_view fragment);

  // The document, with every element still open closed.
  std::string finish();

 private:
  void start_tag(std::string_view name, Attributes attributes);

  std::string out_;
  std::vector<std::string> open_;
};

}  // namespace zq::server
