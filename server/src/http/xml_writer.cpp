// Escaping and the element writer for WebDAV XML answers.
#include "http/xml_writer.h"

#include "zelk_quarvel/repo/naming.h"

namespace zq::server {

namespace {

// Whether the code point at `at` of the valid UTF-8 `text` (of `length` bytes) may appear in XML 1.0.
bool is_xml_char(std::string_view text, size_t at, size_t length) {
  // Plain char may be signed, in which case a byte such as 0xEF would be negative and fail the
  // comparisons below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) {
    const unsigned char c = byte(0);
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
  }
  if (length == 3) {
    // U+FFFE and U+FFFF are not characters; surrogates cannot occur in valid UTF-8.
    return !(byte(0) == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF));
  }
  // Every code point of two or four bytes lies in a range XML 1.0 allows.
  return true;
}

// Holds only for the first byte of a valid sequence: a continuation byte would be taken for the
// lead of a two-byte one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

std::string escape(std::string_view raw, bool attribute) {
  // The loop steps by whole sequences and reads their later bytes without checking the end, so it
  // depends on valid UTF-8 here.
  const std::string valid = utf8_lossy(raw);
  std::string out;
  out.reserve(valid.size());
  for (size_t at = 0; at < valid.size();) {
    const size_t length = sequence_length(static_cast<unsigned char>(valid[at]));
    if (!is_xml_char(valid, at, length)) {
      // U+FFFD in UTF-8, written once for each code point XML forbids.
      out += "\xEF\xBF\xBD";
      at += length;
      continue;
    }
    if (length > 1) {
      out.append(valid, at, length);
      at += length;
      continue;
    }
    // Only single-byte characters get this far, so the switch never sees part of a longer
    // sequence.
    const char c = valid[at++];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // A parser turns a literal tab or line feed in an attribute value into a space; a character
      // reference survives.
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Escaped in element content too, because parsers normalise a literal carriage return to a
      // line feed.
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string xml_escape_text(std::string_view text) { return escape(text, false); }
std::string xml_escape_attribute(std::string_view text) { return escape(text, true); }

XmlWriter::XmlWriter() : out_("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") {}

// Leaves the tag unfinished: open() ends it with ">" and empty() with "/>".
void XmlWriter::start_tag(std::string_view name, Attributes attributes) {
  out_ += '<';
  out_ += name;
  for (const auto& [key, value] : attributes) {
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
    out_ += xml_escape_attribute(value);
    out_ += '"';
  }
}

XmlWriter& XmlWriter::open(std::string_view name, Attributes attributes) {
  start_tag(name, attributes);
  out_ += '>';
  // Kept as a copy, so the caller's name need not outlive this call for the end tag to be written.
  open_.emplace_back(name);
  return *this;
}

XmlWriter& XmlWriter::close() {
  // A surplus close() writes nothing, and back() is never called on an empty vector.
  if (open_.empty()) return *this;
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

XmlWriter& XmlWriter::empty(std::string_view name, Attributes attributes) {
  start_tag(name, attributes);
  out_ += "/>";
  return *this;
}

XmlWriter& XmlWriter::text_element(std::string_view name, std::string_view text) {
  open(name);
  out_ += xml_escape_text(text);
  return close();
}

XmlWriter& XmlWriter::text(std::string_view text) {
  out_ += xml_escape_text(text);
  return *this;
}

XmlWriter& XmlWriter::raw(std::string_view fragment) {
  out_ += fragment;
  return *this;
}

// Closes innermost first, then moves the text out, so the writer is spent after this call.
std::string XmlWriter::finish() {
  while (!open_.empty()) close();
  out_ += '\n';
  return std::move(out_);
}

}  // namespace zq::server
