// WebDAV request bodies through libxml2 (namespace-aware, no network, no DTDs): the one file that
// includes it.
#include "http/dav_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <mutex>
#include <utility>

#include "http/xml_writer.h"

namespace zq::server {

namespace {

// Freeing the document frees its whole tree, so node pointers taken from it are valid only while
// the owning DocPtr lives.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// libxml2 strings are UTF-8 in unsigned char, so only the pointer type changes. Callers check
// pointers that may be null before building a string from them.
const char* text_of(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

ZelkQuarvelError bad_body(std::string what) { return ZelkQuarvelError::invalid_artifact(std::move(what)); }

bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == body.npos;
}

// Returns an owned document only when it is well-formed, free of namespace errors and without a
// document type declaration. The context is freed on return, while the document lives on with the
// caller.
Result<DocPtr> parse_document(std::string_view body) {
  static std::once_flag init;
  // Parser set-up runs once per process, even when several threads parse their first body
  // together.
  std::call_once(init, [] { xmlInitParser(); });
  // The parser takes the length as an int, so this check has to come before the cast below.
  if (body.size() > static_cast<size_t>(INT32_MAX)) return bad_body("request body too large");
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return bad_body("cannot parse XML");
  // No entity substitution, no DTD loading, no network; errors are ours to report, not stderr's.
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !ctxt->wellFormed) return bad_body("request body is not well-formed XML");
  // Namespace errors are tracked apart from well-formedness: an undeclared prefix passes the check
  // above and is caught here.
  if (!ctxt->nsWellFormed) return bad_body("request body has a namespace error");
  // Entity declarations could make a small body expand without bound; WebDAV bodies never need them.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return bad_body("document type declarations are not accepted");
  return doc;
}

// Copies both strings, so the name stays valid after the document is freed.
XmlName name_of(const xmlNode* node) {
  return XmlName{node->ns != nullptr && node->ns->href != nullptr ? text_of(node->ns->href) : "",
                 text_of(node->name)};
}

// Compares the namespace URI and the local name, not the prefix, so "D:prop" and an unprefixed
// "prop" under a DAV: default namespace both match.
bool is_dav(const xmlNode* node, std::string_view local) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr && node->ns->href != nullptr &&
         dav_namespace == text_of(node->ns->href) && local == text_of(node->name);
}

// The element children of `node`, in order.
std::vector<const xmlNode*> elements(const xmlNode* node) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    // Skipping other node types means whitespace and comments between elements do not disturb the
    // request parsers.
    if (child->type == XML_ELEMENT_NODE) out.push_back(child);
  }
  return out;
}

const xmlNode* first_dav_child(const xmlNode* node, std::string_view local) {
  for (const xmlNode* child : elements(node)) {
    if (is_dav(child, local)) return child;
  }
  return nullptr;
}

// Writes nodes as a self-contained fragment: each element and attribute namespace is declared with a
// prefix of our own where it is first needed, and elements without a namespace stay unprefixed (the
// fragment never declares a default namespace, and neither do the documents it is put into).
class FragmentWriter {
 public:
  // Leaves out the element itself and writes only its content. Each top-level child declares the
  // namespaces it uses, because write() restores the scope after each element.
  std::string children_of(const xmlNode* node) {
    std::string out;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) write(child, out);
    return out;
  }

 private:
  // Returns the prefix already in scope for the URI, or makes a new one. A new binding goes into
  // scope_ for the descendants and into declared so that the current start tag writes it out.
  std::string prefix_for(std::string_view uri, std::vector<std::pair<std::string, std::string>>& declared) {
    // The xml prefix is bound by the XML standard itself and needs no declaration.
    if (uri == "http://www.w3.org/XML/1998/namespace") return "xml";
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == uri) return it->second;
    }
    // Numbers are not reused within one writer, so an inner declaration cannot shadow an outer
    // prefix.
    std::string prefix = "a" + std::to_string(next_prefix_++);
    scope_.emplace_back(uri, prefix);
    declared.emplace_back(uri, prefix);
    return prefix;
  }

  void write(const xmlNode* node, std::string& out) {
    // CDATA becomes ordinary escaped text: a section holding <Bob> is written as &lt;Bob&gt;,
    // which parses to the same characters.
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content != nullptr) out += xml_escape_text(text_of(node->content));
      return;
    }
    if (node->type != XML_ELEMENT_NODE) return;  // comments and processing instructions carry no value

    // Remembers where this element's bindings begin, so they can be dropped once its children are
    // written.
    const size_t scope_size = scope_.size();
    std::vector<std::pair<std::string, std::string>> declared;
    std::string name = text_of(node->name);
    if (node->ns != nullptr && node->ns->href != nullptr && *node->ns->href != 0) {
      name = prefix_for(text_of(node->ns->href), declared) + ":" + name;
    }
    // Attributes are collected before the start tag is written because their namespaces may add to
    // declared, and those declarations belong in the same tag.
    std::string attributes;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      std::string attr_name = text_of(attr->name);
      if (attr->ns != nullptr && attr->ns->href != nullptr && *attr->ns->href != 0) {
        attr_name = prefix_for(text_of(attr->ns->href), declared) + ":" + attr_name;
      }
      // libxml2 returns a newly allocated string here, which is why it is released with xmlFree
      // after use.
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
      attributes += " " + attr_name + "=\"" + xml_escape_attribute(value ? text_of(value) : "") + "\"";
      xmlFree(value);
    }
    out += "<" + name;
    for (const auto& [uri, prefix] : declared) out += " xmlns:" + prefix + "=\"" + xml_escape_attribute(uri) + "\"";
    out += attributes;
    if (node->children == nullptr) {
      out += "/>";
    } else {
      out += ">";
      for (const xmlNode* child = node->children; child != nullptr; child = child->next) write(child, out);
      out += "</" + name + ">";
    }
    // Siblings lie outside this element's declarations and must declare the namespaces again.
    // Without this they would use prefixes that are not bound where they stand.
    scope_.resize(scope_size);
  }

  std::vector<std::pair<std::string, std::string>> scope_;  // namespace URI, prefix
  unsigned next_prefix_ = 0;
};

}  // namespace

// A blank body returns the default request, which is AllProp with no names. In other bodies,
// unknown children of the root are ignored.
Result<PropfindRequest> parse_propfind(std::string_view body) {
  if (is_blank(body)) return PropfindRequest{};
  Result<DocPtr> doc = parse_document(body);
  if (!doc) return doc.error();
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (root == nullptr || !is_dav(root, "propfind")) return bad_body("expected a propfind element");
  PropfindRequest request;
  bool chosen = false;
  for (const xmlNode* child : elements(root)) {
    if (is_dav(child, "prop")) {
      request.kind = PropfindKind::Prop;
      for (const xmlNode* prop : elements(child)) request.names.push_back(name_of(prop));
      chosen = true;
    } else if (is_dav(child, "allprop")) {
      request.kind = PropfindKind::AllProp;
      chosen = true;
    } else if (is_dav(child, "propname")) {
      request.kind = PropfindKind::PropName;
      chosen = true;
    }
  }
  // The default kind is already AllProp, so without this flag a propfind element that asks for
  // nothing would pass as a request for everything.
  if (!chosen) return bad_body("propfind names no prop, allprop or propname");
  if (request.kind == PropfindKind::AllProp) {
    // Read only after the loop, so include is found whether it stands before or after allprop.
    if (const xmlNode* include = first_dav_child(root, "include")) {
      for (const xmlNode* prop : elements(include)) request.names.push_back(name_of(prop));
    }
  } else if (request.kind == PropfindKind::PropName) {
    // Drops names that a prop element in the same body may have added.
    request.names.clear();
  }
  return request;
}

// There is no shortcut for a blank body here; it fails in parse_document as not well-formed.
Result<std::vector<PropertyChange>> parse_propertyupdate(std::string_view body) {
  Result<DocPtr> doc = parse_document(body);
  if (!doc) return doc.error();
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (root == nullptr || !is_dav(root, "propertyupdate")) return bad_body("expected a propertyupdate element");
  std::vector<PropertyChange> changes;
  for (const xmlNode* instruction : elements(root)) {
    const bool remove = is_dav(instruction, "remove");
    // Children of the root other than set and remove are skipped without an error.
    if (!remove && !is_dav(instruction, "set")) continue;
    for (const xmlNode* prop : elements(instruction)) {
      if (!is_dav(prop, "prop")) continue;
      for (const xmlNode* property : elements(prop)) {
        // A fresh writer for each property restarts the prefixes at a0, so a value does not depend
        // on the properties before it. A removal discards any content it was sent with.
        changes.push_back(PropertyChange{remove, PropertyValue{name_of(property),
                                                               remove ? std::string() : FragmentWriter().children_of(property)}});
      }
    }
  }
  if (changes.empty()) return bad_body("propertyupdate changes no property");
  return changes;
}

Result<LockRequest> parse_lockinfo(std::string_view body) {
  Result<DocPtr> doc = parse_document(body);
  if (!doc) return doc.error();
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (root == nullptr || !is_dav(root, "lockinfo")) return bad_body("expected a lockinfo element");
  LockRequest request;
  const xmlNode* scope = first_dav_child(root, "lockscope");
  const xmlNode* type = first_dav_child(root, "locktype");
  if (scope == nullptr || type == nullptr) return bad_body("lockinfo needs lockscope and locktype");
  // Shared is looked for first, so it wins if both scopes are present. Exclusive is the default in
  // LockRequest and only needs to be confirmed.
  if (first_dav_child(scope, "shared") != nullptr) {
    request.exclusive = false;
  } else if (first_dav_child(scope, "exclusive") == nullptr) {
    return bad_body("unknown lock scope");
  }
  if (first_dav_child(type, "write") == nullptr) return bad_body("unknown lock type");
  // The owner is optional. Its DAV: elements get a generated prefix too, so the fragment does not
  // rely on an enclosing "D".
  if (const xmlNode* owner = first_dav_child(root, "owner")) request.owner = FragmentWriter().children_of(owner);
  return request;
}

// The value is inserted as it is, so it must already be escaped or be a fragment. A foreign
// namespace is declared on the element as "z", which cannot clash with the a0, a1 and so on that
// FragmentWriter generates.
std::string property_xml(const XmlName& name, std::string_view value) {
  if (name.ns == dav_namespace) return "<D:" + name.local + ">" + std::string(value) + "</D:" + name.local + ">";
  if (name.ns.empty()) return "<" + name.local + ">" + std::string(value) + "</" + name.local + ">";
  return "<z:" + name.local + " xmlns:z=\"" + xml_escape_attribute(name.ns) + "\">" + std::string(value) + "</z:" +
         name.local + ">";
}

// Chooses the prefix by the same three cases as property_xml, so a property is named alike with
// and without its value.
std::string property_name_xml(const XmlName& name) {
  if (name.ns == dav_namespace) return "<D:" + name.local + "/>";
  if (name.ns.empty()) return "<" + name.local + "/>";
  return "<z:" + name.local + " xmlns:z=\"" + xml_escape_attribute(name.ns) + "\"/>";
}

}  // namespace zq::server
