/*
 * Checks that XmlText returns an element's text with entities decoded, or nullopt without a
 * complete element, and that XmlEscape replaces markup characters.
 */
#include "oss/xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::oss {
namespace {

TEST(Xml, FieldsAndEntities) {
  const std::string doc =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchUpload</Code><Message>a &lt;b&gt; &amp; &quot;c&quot; &#20013;&#x6587;"
      "</Message><RequestId></RequestId><Odd>&bogus; &#xZZ; &</Odd></Error>";
  EXPECT_EQ(XmlText(doc, "Code"), "NoSuchUpload");
  EXPECT_EQ(XmlText(doc, "Message"), "a <b> & \"c\" 中文");
  // An empty element is present, so it gives an empty string, not nullopt.
  EXPECT_EQ(XmlText(doc, "RequestId"), "");
  EXPECT_EQ(XmlText(doc, "Odd"), "&bogus; &#xZZ; &");
  EXPECT_EQ(XmlText(doc, "HostId"), std::nullopt);
  EXPECT_EQ(XmlText("<Code>open", "Code"), std::nullopt);
  EXPECT_EQ(XmlEscape("\"a\"<&>'"), "&quot;a&quot;&lt;&amp;&gt;&apos;");
}

}  // namespace
}  // namespace velmora::oss
