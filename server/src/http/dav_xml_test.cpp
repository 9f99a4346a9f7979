/*
 * Feeds literal XML bodies to the three request parsers and compares the resulting values, then
 * checks the two functions that write property elements. The central case is the property value:
 * it is parsed into a self-contained fragment, written into a new body and parsed again, and has
 * to come out identical. Rejections are tested through wrong documents and through each truncation
 * of a good one. The tests share no state, so their order does not matter.
 */
#include "http/dav_xml.h"

#include <gtest/gtest.h>

namespace zq::server {
namespace {

// Shortens the expected names in the DAV: namespace.
const XmlName dav_prop(std::string local) { return XmlName{"DAV:", std::move(local)}; }

// Covers the three kinds and both ways to send no body. The include row shows that names from any
// namespace are kept in document order, and the last row that xmlns="" yields a name with an empty
// namespace.
TEST(DavXmlTest, PropfindKinds) {
  struct Row {
    std::string name;
    std::string body;
    PropfindKind kind;
    std::vector<XmlName> names;
  };
  const Row rows[] = {
      {"empty body", "", PropfindKind::AllProp, {}},
      {"blank body", " \r\n\t", PropfindKind::AllProp, {}},
      {"allprop", R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)",
       PropfindKind::AllProp, {}},
      {"allprop with include",
       R"(<propfind xmlns="DAV:"><allprop/><include><x:a xmlns:x="urn:x"/><getetag/></include></propfind>)",
       PropfindKind::AllProp, {XmlName{"urn:x", "a"}, dav_prop("getetag")}},
      {"propname", R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)", PropfindKind::PropName, {}},
      {"named properties in several namespaces",
       R"(<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/><z:x xmlns:z="urn:z"/><plain xmlns=""/></D:prop></D:propfind>)",
       PropfindKind::Prop, {dav_prop("getetag"), XmlName{"urn:z", "x"}, XmlName{"", "plain"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<PropfindRequest> parsed = parse_propfind(row.body);
    // Ends the test on a failed parse, because the checks below read the parsed value.
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_EQ(parsed->kind, row.kind);
    EXPECT_EQ(parsed->names, row.names);
  }
}

// The rows fail at different stages: the parser itself, the namespace check, the document type
// check, the root element, and finally a propfind that asks for nothing.
TEST(DavXmlTest, RejectsBodiesThatAreNotTheExpectedDocument) {
  const std::pair<std::string, std::string> rows[] = {
      {"not XML", "<D:propfind xmlns:D=\"DAV:\"><D:prop>"},
      {"undeclared prefix", "<D:propfind><D:allprop/></D:propfind>"},
      {"empty namespace bound to a prefix",
       R"(<D:propfind xmlns:D="DAV:"><D:prop><bar:foo xmlns:bar=""/></D:prop></D:propfind>)"},
      {"wrong root", R"(<D:propertyupdate xmlns:D="DAV:"/>)"},
      {"root outside the DAV namespace", R"(<propfind><allprop/></propfind>)"},
      {"nothing asked", R"(<D:propfind xmlns:D="DAV:"/>)"},
      {"document type declaration",
       R"(<!DOCTYPE D:propfind [<!ENTITY a "aaaaaaaa">]><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)"},
  };
  for (const auto& [name, body] : rows) {
    SCOPED_TRACE(name);
    Result<PropfindRequest> parsed = parse_propfind(body);
    ASSERT_FALSE(parsed);
    // The kind is checked as well as the failure, since the header promises InvalidArtifact for
    // all of these cases.
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidArtifact);
  }
}

// Goes through set, remove and set again to show that document order is kept and that setting the
// same property twice yields two changes.
TEST(DavXmlTest, PropertyValuesBecomeSelfContainedFragments) {
  // The root declares a default namespace and the prefix Z, and the values use both without
  // declaring them. The fragments must therefore gain declarations of their own.
  const std::string body =
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://example.com/ns/" xmlns="urn:default">)"
      R"(<D:set><D:prop>)"
      R"(<Z:author>Ann &amp; <![CDATA[<Bob>]]></Z:author>)"
      R"(<Z:tree><child a="1" Z:b="&quot;2&quot;">text<!-- dropped --><Z:leaf/></child><free xmlns=""/></Z:tree>)"
      R"(<Z:blank></Z:blank>)"
      R"(</D:prop></D:set>)"
      R"(<D:remove><D:prop><Z:old/><nons xmlns=""/></D:prop></D:remove>)"
      R"(<D:set><D:prop><Z:author>Carol</Z:author></D:prop></D:set>)"
      R"(</D:propertyupdate>)";
  Result<std::vector<PropertyChange>> parsed = parse_propertyupdate(body);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  const std::string z = "http://example.com/ns/";
  // Each row holds the remove flag, the name and the value. In the tree, child inherits
  // urn:default and becomes a0, while its Z:b attribute brings in a1, which leaf then reuses
  // without a new declaration. The plain attribute and the element with xmlns="" stay unprefixed,
  // and the comment disappears.
  const std::vector<std::tuple<bool, XmlName, std::string>> expected = {
      {false, XmlName{z, "author"}, "Ann &amp; &lt;Bob&gt;"},
      {false, XmlName{z, "tree"},
       R"(<a0:child xmlns:a0="urn:default" xmlns:a1="http://example.com/ns/" a="1" a1:b="&quot;2&quot;">)"
       R"(text<a1:leaf/></a0:child><free/>)"},
      {false, XmlName{z, "blank"}, ""},
      {true, XmlName{z, "old"}, ""},
      {true, XmlName{"", "nons"}, ""},
      {false, XmlName{z, "author"}, "Carol"},
  };
  // Equal sizes are required before the loop, which indexes both vectors.
  ASSERT_EQ(parsed->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*parsed)[i].remove, std::get<0>(expected[i]));
    EXPECT_EQ((*parsed)[i].property.name, std::get<1>(expected[i]));
    EXPECT_EQ((*parsed)[i].property.value, std::get<2>(expected[i]));
  }

  // A stored value written back into a property element parses to the same value again.
  const std::string again = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" +
                            property_xml(XmlName{z, "tree"}, std::get<2>(expected[1])) +
                            "</D:prop></D:set></D:propertyupdate>";
  Result<std::vector<PropertyChange>> reparsed = parse_propertyupdate(again);
  ASSERT_TRUE(reparsed) << again;
  // The text matches exactly because prefixes are numbered by first use: a0 and a1 are handed out
  // in the same order on the second pass.
  EXPECT_EQ(reparsed->at(0).property.value, std::get<2>(expected[1]));
}

// The full body is parsed first, so the failures below can only come from the missing end.
TEST(DavXmlTest, RejectsEveryTruncationOfAPropertyUpdate) {
  const std::string good =
      R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x:a xmlns:x="urn:x">v</x:a></D:prop></D:set></D:propertyupdate>)";
  ASSERT_TRUE(parse_propertyupdate(good));
  // Runs from the empty body up to the one lacking just its final ">". The empty body has to fail
  // here, although parse_propfind accepts it.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(parse_propertyupdate(std::string_view(good).substr(0, n)));
  }
}

// The first body uses a prefix and the second a default namespace, which shows that only the
// namespace URI counts.
TEST(DavXmlTest, LockInfo) {
  Result<LockRequest> exclusive = parse_lockinfo(
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>)"
      R"(<D:owner><D:href>mailto:ann@example.com</D:href></D:owner></D:lockinfo>)");
  ASSERT_TRUE(exclusive);
  EXPECT_TRUE(exclusive->exclusive);
  // The owner's href is in DAV: but gets the generated prefix a0 with its own declaration, so the
  // text can be stored and reused elsewhere.
  EXPECT_EQ(exclusive->owner, R"(<a0:href xmlns:a0="DAV:">mailto:ann@example.com</a0:href>)");

  Result<LockRequest> shared = parse_lockinfo(
      R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><write/></locktype></lockinfo>)");
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->exclusive);
  EXPECT_EQ(shared->owner, "");

  // In order: no lockscope, an unknown scope, a lock type other than write, and a different root
  // element.
  const std::string bad[] = {
      R"(<D:lockinfo xmlns:D="DAV:"><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:other/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:read/></D:locktype></D:lockinfo>)",
      R"(<D:propfind xmlns:D="DAV:"/>)",
  };
  for (const std::string& body : bad) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_lockinfo(body));
  }
}

TEST(DavXmlTest, PropertyElements) {
  // The entities come out unchanged, which shows that the value is not escaped a second time.
  EXPECT_EQ(property_xml(dav_prop("getetag"), "&quot;x&quot;"), "<D:getetag>&quot;x&quot;</D:getetag>");
  // The namespace URI, unlike the value, is escaped by the function: its "&" becomes "&amp;"
  // inside the attribute.
  EXPECT_EQ(property_xml(XmlName{"urn:a&b", "p"}, "<q/>"), "<z:p xmlns:z=\"urn:a&amp;b\"><q/></z:p>");
  EXPECT_EQ(property_xml(XmlName{"", "p"}, "v"), "<p>v</p>");
  EXPECT_EQ(property_name_xml(dav_prop("resourcetype")), "<D:resourcetype/>");
  EXPECT_EQ(property_name_xml(XmlName{"urn:x", "p"}), "<z:p xmlns:z=\"urn:x\"/>");
  EXPECT_EQ(property_name_xml(XmlName{"", "p"}), "<p/>");
}

}  // namespace
}  // namespace zq::server
