// The XML request bodies of WebDAV (PROPFIND, PROPPATCH, LOCK) read into our own values, and the
// writing of property elements into answers. Property values are kept as self-contained XML
// fragments: every namespace a value uses is declared inside it, so it can be stored, moved and
// written back anywhere without losing its meaning.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq::server {

constexpr std::string_view dav_namespace = "DAV:";

// An element name: namespace URI ("" for none) and local name.
struct XmlName {
  std::string ns;
  std::string local;
  friend auto operator<=>(const XmlName&, const XmlName&) = default;
};

// A property and its value, the content of the property element as a self-contained fragment.
struct PropertyValue {
  XmlName name;
  std::string value;
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

enum class PropfindKind { AllProp, PropName, Prop };

struct PropfindRequest {
  PropfindKind kind = PropfindKind::AllProp;
  // The properties asked for (Prop), or the ones included on top of all properties (AllProp).
  std::vector<XmlName> names;
};

struct PropertyChange {
  bool remove = false;
  PropertyValue property;  // the value is empty for a removal
};

struct LockRequest {
  bool exclusive = true;
  std::string owner;  // the content of the owner element as a fragment; empty without one
};

// Each parser answers InvalidArtifact with a short text when the body is not well-formed XML
// (namespaces included), carries a document type declaration, or is not the expected document.
// An empty or blank PROPFIND body asks for all properties.
Result<PropfindRequest> parse_propfind(std::string_view body);
// The set and remove instructions in document order.
Result<std::vector<PropertyChange>> parse_propertyupdate(std::string_view body);
Result<LockRequest> parse_lockinfo(std::string_view body);

// The element of `name` holding `value` (a fragment as above, or text the caller escaped).
// Properties in the DAV: namespace use the prefix "D", which the enclosing document declares.
std::string property_xml(const XmlName& name, std::string_view value);
// The same without content, for property-name listings and property statuses.
std::string property_name_xml(const XmlName& name);

}  // namespace zq::server
