#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "test_support.h"

namespace {

// A parser over a document, read either from a FILE or from a memory buffer.
class DOC {
public:
    explicit DOC(const std::string& text, bool from_file = false) : text_(text) {
        if (from_file) {
            file_ = tmpfile();
            fwrite(text_.data(), 1, text_.size(), file_);
            rewind(file_);
            mio_.init_file(file_);
        } else {
            mio_.init_buf_read(text_.c_str());
        }
        xp_.reset(new XML_PARSER(&mio_));
    }
    ~DOC() {
        if (file_) fclose(file_);
    }
    XML_PARSER& xp() { return *xp_; }
    FILE* file() { return file_; }
    MIOFILE& mio() { return mio_; }
    // The next item's text, or "<EOF>" when next_tag fails.
    std::string next() {
        if (xp_->next_tag()) return "<EOF>";
        return xp_->current_tag;
    }

private:
    std::string text_;
    FILE* file_ = nullptr;
    MIOFILE mio_;
    std::unique_ptr<XML_PARSER> xp_;
};

class BOTH_MODES : public testing::TestWithParam<bool> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stream, BOTH_MODES, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "File" : "Buffer";
                         });

TEST_P(BOTH_MODES, RecordReaderLoopReadsEveryFieldKind) {
    DOC doc(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<!-- written by the client -->\n"
        "<record>\n"
        "  <name>slot &lt;7&gt;</name>\n"
        "  <count>42</count>\n"
        "  <!-- inside -->\n"
        "  <share>0.25</share>\n"
        "  <big>18446744073709551615</big>\n"
        "  <mask>0xff</mask>\n"
        "  <flag/>\n"
        "  <off>0</off>\n"
        "  <unknown><x>1</x></unknown>\n"
        "  stray text\n"
        "  <long>" + std::string(300, 'y') + "</long>\n"
        "</record>\n",
        GetParam());
    XML_PARSER& xp = doc.xp();
    ASSERT_TRUE(xp.parse_start("record"));
    char name[64] = "";
    int count = -1;
    double share = -1;
    unsigned long long big = 0;
    unsigned long mask = 0;
    bool flag = false, off = true;
    std::string long_text;
    bool saw_stray = false, saw_end = false;
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) {
            saw_stray = !strcmp(xp.current_tag, "stray text");
            continue;
        }
        if (xp.tag_is("/record")) {
            saw_end = true;
            break;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("share", share)) continue;
        if (xp.parse_ulonglong("big", big)) continue;
        if (xp.parse_ulong("mask", mask)) continue;
        if (xp.parse_bool("flag", flag)) continue;
        if (xp.parse_bool("off", off)) continue;
        if (xp.parse_string("long", long_text)) continue;
        xp.skip_unexpected(xp.current_tag, false, "test");
    }
    EXPECT_TRUE(saw_end);
    EXPECT_TRUE(saw_stray);
    EXPECT_STREQ("slot <7>", name);
    EXPECT_EQ(42, count);
    EXPECT_DOUBLE_EQ(0.25, share);
    EXPECT_EQ(18446744073709551615ull, big);
    EXPECT_EQ(255ul, mask);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(off);
    EXPECT_EQ(std::string(300, 'y'), long_text);
}

TEST_P(BOTH_MODES, ItemsTagsTextAndCdata) {
    DOC doc("<a>\n  some  text \n<b/><c /></a><![CDATA[  raw <x> &amp; ]]>tail", GetParam());
    XML_PARSER& xp = doc.xp();
    EXPECT_EQ("a", doc.next());
    EXPECT_TRUE(xp.last_was_tag);
    EXPECT_EQ("some  text", doc.next());
    EXPECT_FALSE(xp.last_was_tag);
    EXPECT_EQ("b/", doc.next());
    EXPECT_EQ("c/", doc.next());
    EXPECT_EQ("/a", doc.next());
    EXPECT_TRUE(xp.last_was_tag);
    EXPECT_EQ("raw <x> &amp;", doc.next());
    EXPECT_FALSE(xp.last_was_tag);
    // Text cut short by the end of the input is lost, and last_was_tag stays as it was.
    EXPECT_EQ("<EOF>", doc.next());
    EXPECT_FALSE(xp.last_was_tag);
}

TEST_P(BOTH_MODES, CommentsAreSkippedWhereverTheyStand) {
    std::string long_comment = "<!--" + std::string(100, '-') + " > -- >" + std::string(50, 'c') + "-->";
    DOC doc("<!-- first --><!-->still inside-->" + long_comment + "<a><!--x--><!----><b/>\n<!-- last -->",
            GetParam());
    EXPECT_EQ("a", doc.next());
    EXPECT_EQ("b/", doc.next());
    EXPECT_EQ("<EOF>", doc.next());
}

TEST_P(BOTH_MODES, UnclosedCommentIsEndOfInput) {
    DOC doc("<a><!-- never closed -- >", GetParam());
    EXPECT_EQ("a", doc.next());
    EXPECT_EQ("<EOF>", doc.next());
}

TEST_P(BOTH_MODES, AttributesGoToTheirBufferAndSlashesToTheName) {
    DOC doc("<venue name=\"home\"  kind='x'>\n<a href=\"p/q\">\n<e  attr=\"1\" />", GetParam());
    XML_PARSER& xp = doc.xp();
    char attrs[64];
    ASSERT_FALSE(xp.next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("venue", xp.current_tag);
    EXPECT_STREQ("name=\"home\"  kind='x'", attrs);
    char venue[16];
    parse_attr(attrs, "name", venue, sizeof(venue));
    EXPECT_STREQ("home", venue);
    ASSERT_FALSE(xp.next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("a/", xp.current_tag);
    EXPECT_STREQ("href=\"pq\"", attrs);
    ASSERT_FALSE(xp.next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("e/", xp.current_tag);
    EXPECT_STREQ(" attr=\"1\" ", attrs);
}

TEST(XmlParser, FileAndBufferGiveTheSameItemsForARealisticDocument) {
    std::string text = read_text(unit_data_path("bench_init_data.xml"));
    ASSERT_GT(text.size(), 10000u);
    std::vector<std::string> items[2];
    for (int mode = 0; mode < 2; mode++) {
        DOC doc(text, mode == 1);
        char attrs[256];
        while (!doc.xp().next_tag(attrs, sizeof(attrs))) {
            items[mode].push_back(std::string(doc.xp().last_was_tag ? "T:" : "D:") +
                                  doc.xp().current_tag + (attrs[0] ? " @" + std::string(attrs) : ""));
        }
        // The whole input was consumed, not given up early.
        if (mode == 1) {
            EXPECT_TRUE(feof(doc.file()));
        }
    }
    EXPECT_EQ(items[0], items[1]);
    ASSERT_FALSE(items[0].empty());
    EXPECT_EQ("T:app_init_data", items[0].front());
    EXPECT_EQ("T:/app_init_data", items[0].back());
    EXPECT_NE(items[0].end(),
              std::find(items[0].begin(), items[0].end(), "T:venue @name=\"work\""));
    EXPECT_NE(items[0].end(), std::find(items[0].begin(), items[0].end(), "D:Radeon RX 6800"));
}

TEST(XmlParser, FullAttributeBufferDropsBytesButKeepsTheTag) {
    DOC doc("<t a=\"0123456789\">");
    char attrs[5];
    ASSERT_FALSE(doc.xp().next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("t", doc.xp().current_tag);
    EXPECT_STREQ("a=\"0", attrs);
}

TEST(XmlParser, AttributeBufferIsClearedForAnItemWithoutAttributes) {
    DOC doc("<t a=\"1\">text");
    char attrs[32];
    ASSERT_FALSE(doc.xp().next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("a=\"1\"", attrs);
    doc.xp().get_aux(doc.xp().current_tag, XML_TAG_BUF_LEN, attrs, sizeof(attrs));
    EXPECT_STREQ("", attrs);
}

TEST(XmlParser, SelfClosingElementsAreEmptyStringsAndTrueBooleansButNoNumbers) {
    for (const char* form : {"<x/>", "<x />"}) {
        DOC doc(std::string(form) + form + form + form + form + form + "<after/>");
        XML_PARSER& xp = doc.xp();
        char buf[16] = "old";
        std::string s = "old";
        bool b = false;
        int i = 5;
        double d = 5;
        unsigned long ul = 5;
        unsigned long long ull = 5;
        ASSERT_FALSE(xp.next_tag());
        EXPECT_TRUE(xp.parse_str("x", buf, sizeof(buf))) << form;
        EXPECT_STREQ("", buf);
        ASSERT_FALSE(xp.next_tag());
        EXPECT_TRUE(xp.parse_string("x", s));
        EXPECT_EQ("", s);
        ASSERT_FALSE(xp.next_tag());
        EXPECT_TRUE(xp.parse_bool("x", b));
        EXPECT_TRUE(b);
        ASSERT_FALSE(xp.next_tag());
        EXPECT_FALSE(xp.parse_int("x", i));
        EXPECT_FALSE(xp.parse_double("x", d));
        EXPECT_FALSE(xp.parse_ulong("x", ul));
        EXPECT_FALSE(xp.parse_ulonglong("x", ull));
        EXPECT_EQ(5, i);
        EXPECT_EQ(5, d);
        EXPECT_EQ(5ul, ul);
        EXPECT_EQ(5ull, ull);
        // A refused match reads nothing.
        EXPECT_EQ("x/", doc.next());
    }
}

TEST(XmlParser, EmptyElementsGiveZeroAndEmptyStringButNoBoolean) {
    DOC doc("<n></n><n></n><n></n><n></n><s></s><b></b><next/>");
    XML_PARSER& xp = doc.xp();
    int i = 5;
    double d = 5;
    unsigned long ul = 5;
    unsigned long long ull = 5;
    char s[8] = "old";
    bool b = true;
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_int("n", i));
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_double("n", d));
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_ulong("n", ul));
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_ulonglong("n", ull));
    EXPECT_EQ(0, i);
    EXPECT_EQ(0, d);
    EXPECT_EQ(0ul, ul);
    EXPECT_EQ(0ull, ull);
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_str("s", s, sizeof(s)));
    EXPECT_STREQ("", s);
    ASSERT_FALSE(xp.next_tag());
    EXPECT_FALSE(xp.parse_bool("b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(xp.last_was_tag);
    // parse_bool consumed the end tag.
    EXPECT_EQ("next/", doc.next());
}

TEST(XmlParser, IntegerConversionUsesBaseZeroAndTheWholeText) {
    struct CASE {
        const char* content;
        bool ok;
        int value;
    } cases[] = {
        {" 0x10 ", true, 16},   {"010", true, 8},       {"08", false, 0},
        {"12abc", false, 0},    {"-7", true, -7},       {"99999999999999999999", false, 0},
        {"3000000000", false, 0}, {"2147483647", true, 2147483647}, {"1.5", false, 0},
        {"<![CDATA[ 12 ]]>", true, 12},
    };
    for (const CASE& c : cases) {
        DOC doc(std::string("<n>") + c.content + "</n><next/>");
        XML_PARSER& xp = doc.xp();
        ASSERT_FALSE(xp.next_tag());
        int v = -99;
        EXPECT_EQ(c.ok, xp.parse_int("n", v)) << c.content;
        EXPECT_EQ(c.ok ? c.value : -99, v) << c.content;
        if (c.ok) {
            EXPECT_TRUE(xp.last_was_tag);
            EXPECT_EQ("next/", doc.next());
        }
    }
}

TEST(XmlParser, OtherNumericReadersRefuseBadTextAndKeepTheTarget) {
    struct CASE {
        const char* doc;
        bool ok;
    } cases[] = {
        {"<d>1.5e3</d>", true},
        {"<d>1e999</d>", false},   // errno: out of range
        {"<d>2.5x</d>", false},
        {"<d>3</e>", false},       // wrong end tag
        {"<d>3", false},
    };
    for (const CASE& c : cases) {
        DOC doc(c.doc);
        ASSERT_FALSE(doc.xp().next_tag());
        double d = -1;
        EXPECT_EQ(c.ok, doc.xp().parse_double("d", d)) << c.doc;
        if (c.ok) {
            EXPECT_EQ(1500, d);
        } else {
            EXPECT_EQ(-1, d) << c.doc;
        }
    }
    DOC ul("<u>0x1F</u><u>99999999999999999999999</u>");
    unsigned long v = 1;
    ASSERT_FALSE(ul.xp().next_tag());
    EXPECT_TRUE(ul.xp().parse_ulong("u", v));
    EXPECT_EQ(31ul, v);
    ASSERT_FALSE(ul.xp().next_tag());
    EXPECT_FALSE(ul.xp().parse_ulong("u", v));
    EXPECT_EQ(31ul, v);
}

TEST(XmlParser, NumericReaderFailureLeavesTheEndTagForTheLoop) {
    DOC doc("<n>12abc</n><m>3</m>");
    XML_PARSER& xp = doc.xp();
    int n = 0, m = 0;
    ASSERT_FALSE(xp.next_tag());
    EXPECT_FALSE(xp.parse_int("n", n));
    EXPECT_FALSE(xp.last_was_tag);
    EXPECT_EQ("/n", doc.next());
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_int("m", m));
    EXPECT_EQ(3, m);
}

TEST(XmlParser, BooleansAreIntegersNotWords) {
    struct CASE {
        const char* doc;
        bool ok;
        bool value;
    } cases[] = {
        {"<b>1</b>", true, true},  {"<b>0</b>", true, false}, {"<b>0x2</b>", true, true},
        {"<b>true</b>", false, false}, {"<b> 7 </b>", true, true}, {"<b>1</c>", false, false},
    };
    for (const CASE& c : cases) {
        DOC doc(c.doc);
        ASSERT_FALSE(doc.xp().next_tag());
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(c.ok, doc.xp().parse_bool("b", v)) << c.doc;
        EXPECT_EQ(c.ok ? c.value : before, v) << c.doc;
    }
}

TEST(XmlParser, StringsAreUnescapedButCdataIsKept) {
    DOC doc("<n>a &amp; b</n><n><![CDATA[a &amp; b]]></n><n> &#65;&#66; </n>");
    XML_PARSER& xp = doc.xp();
    char buf[32];
    std::string s;
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.parse_str("n", buf, sizeof(buf)));
    EXPECT_STREQ("a & b", buf);
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.parse_string("n", s));
    EXPECT_EQ("a &amp; b", s);
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.parse_str("n", buf, sizeof(buf)));
    EXPECT_STREQ("AB", buf);
}

TEST(XmlParser, StringFailuresLeaveTheBufferUnchanged) {
    struct CASE {
        const char* doc;
    } cases[] = {
        {"<s>0123456789abcdef</s>"},   // longer than the buffer
        {"<s>text<other/>"},           // no end tag after the text
        {"<s><t>x</t></s>"},           // an element instead of text
        {"<s>unfinished"},
    };
    for (const CASE& c : cases) {
        DOC doc(c.doc);
        ASSERT_FALSE(doc.xp().next_tag());
        char buf[8] = "keep";
        EXPECT_FALSE(doc.xp().parse_str("s", buf, sizeof(buf))) << c.doc;
        EXPECT_STREQ("keep", buf) << c.doc;
    }
}

TEST(XmlParser, ParseStrIgnoresOtherNames) {
    DOC doc("<name>v</name>");
    ASSERT_FALSE(doc.xp().next_tag());
    char buf[8] = "keep";
    EXPECT_FALSE(doc.xp().parse_str("nam", buf, sizeof(buf)));
    EXPECT_FALSE(doc.xp().parse_str("names", buf, sizeof(buf)));
    EXPECT_STREQ("keep", buf);
    EXPECT_EQ("v", doc.next());
}

TEST(XmlParser, ParseStartSkipsOneDeclaration) {
    EXPECT_TRUE(DOC("<?xml version=\"1.0\"?>\n<job>").xp().parse_start("job"));
    EXPECT_TRUE(DOC("  <job>").xp().parse_start("job"));
    EXPECT_FALSE(DOC("<other>").xp().parse_start("job"));
    EXPECT_FALSE(DOC("<?xml version=\"1.0\"?>text<job>").xp().parse_start("job"));
    EXPECT_FALSE(DOC("").xp().parse_start("job"));
    DOC text("text<job>");
    text.xp().last_was_tag = true;
    EXPECT_FALSE(text.xp().parse_start("job"));
    EXPECT_FALSE(text.xp().last_was_tag);
}

TEST(XmlParser, LongItemsAreCutTo246Characters) {
    std::string name(300, 'n');
    DOC doc("<" + name + ">" + std::string(1000, 't') + "<x>");
    EXPECT_EQ(std::string(246, 'n'), doc.next());
    EXPECT_EQ(std::string(246, 't'), doc.next());
}

TEST(XmlParser, ItemsLargerThanTheTagBufferOverflow) {
    DOC text(std::string(5000, 't') + "<x>");
    EXPECT_TRUE(text.xp().next_tag());
    DOC tag("<" + std::string(5000, 'n') + ">");
    EXPECT_TRUE(tag.xp().next_tag());
}

TEST(XmlParser, OverflowAtTheLastByteOfTheBuffer) {
    // A 4-byte buffer holds three bytes and the terminator.
    DOC fits("<abc>");
    char buf[4];
    EXPECT_EQ(XML_ITEM_TAG, fits.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("abc", buf);
    DOC over("<abcd>");
    EXPECT_EQ(XML_ITEM_OVERFLOW, over.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    DOC text_fits("abc<");
    EXPECT_EQ(XML_ITEM_DATA, text_fits.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("abc", buf);
    DOC text_over("abcd<");
    EXPECT_EQ(XML_ITEM_OVERFLOW, text_over.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_EQ(4u, strnlen(buf, sizeof(buf)) + 1);  // still terminated
}

TEST(XmlParser, OverlongCdataOverflowsWithoutSwallowingTheRest) {
    DOC doc("<![CDATA[0123456789abcdef]]><next/>");
    char buf[16];
    EXPECT_EQ(XML_ITEM_OVERFLOW, doc.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_EQ("next/", doc.next());
    DOC fits("<![CDATA[abcdefg]]>");
    EXPECT_EQ(XML_ITEM_CDATA, fits.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("abcdefg", buf);
}

TEST(XmlParser, UnclosedCdataIsEndOfInput) {
    DOC doc("<![CDATA[never ]] > closed");
    char buf[64];
    EXPECT_EQ(XML_ITEM_EOF, doc.xp().get_aux(buf, sizeof(buf), nullptr, 0));
}

TEST(XmlParser, ZeroByteActsAsEndOfInput) {
    std::string with_zero("<a>x");
    with_zero += '\0';
    with_zero += "</a><b/>";
    DOC file(with_zero, true);
    EXPECT_EQ("a", file.next());
    EXPECT_EQ("<EOF>", file.next());
    DOC tag(std::string("<a\0b>", 5), true);
    EXPECT_EQ("<EOF>", tag.next());
}

TEST(XmlParser, SkipUnexpectedConsumesNestedElementsOfTheSameName) {
    DOC doc("<a><a></a><b/><c>x<a/></c><!-- </a> --></a><next/>");
    XML_PARSER& xp = doc.xp();
    ASSERT_FALSE(xp.next_tag());
    testing::internal::CaptureStderr();
    xp.skip_unexpected(xp.current_tag, true, "TEST::parse");
    EXPECT_EQ("Unrecognized XML tag '<a>' in TEST::parse; skipping\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ("next/", doc.next());
}

TEST(XmlParser, SkipUnexpectedReturnsAtOnceForEndAndSelfClosingTags) {
    DOC doc("<x/><after/>");
    ASSERT_FALSE(doc.xp().next_tag());
    testing::internal::CaptureStderr();
    doc.xp().skip_unexpected(doc.xp().current_tag, false, "quiet");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("after/", doc.next());
    DOC end("</x><after/>");
    ASSERT_FALSE(end.xp().next_tag());
    end.xp().skip_unexpected(end.xp().current_tag, false, "");
    EXPECT_EQ("after/", end.next());
}

TEST(XmlParser, SkipUnexpectedSurvivesDeepNestingAndEndOfInput) {
    std::string deep;
    for (int i = 0; i < 200000; i++) deep += "<d>";
    for (int i = 0; i < 200000; i++) deep += "</d>";
    deep += "<next/>";
    DOC doc(deep);
    ASSERT_FALSE(doc.xp().next_tag());
    doc.xp().skip_unexpected("d", false, "");
    EXPECT_EQ("next/", doc.next());
    DOC cut("<u><v>");
    ASSERT_FALSE(cut.xp().next_tag());
    cut.xp().skip_unexpected("u", false, "");
    EXPECT_EQ("<EOF>", cut.next());
}

TEST(XmlParser, CopyElementGivesTheElementAsText) {
    DOC doc("<e attr=\"dropped\">\n  <x>1</x>\n  <y/>\n</e><s/></z>");
    XML_PARSER& xp = doc.xp();
    std::string out;
    ASSERT_FALSE(xp.next_tag());
    ASSERT_EQ(0, xp.copy_element(out));
    EXPECT_EQ("<e><x>1</x>\n  <y/></e>", out);
    ASSERT_FALSE(xp.next_tag());
    ASSERT_EQ(0, xp.copy_element(out));
    EXPECT_EQ("<s/>", out);
    ASSERT_FALSE(xp.next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, xp.copy_element(out));
}

TEST(XmlParser, CopyElementFailsWithoutItsEndWithinTheLimit) {
    DOC cut("<e>abc");
    std::string out;
    ASSERT_FALSE(cut.xp().next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, cut.xp().copy_element(out));
    EXPECT_EQ("<e>", out);
    // Content and closing tag together may take 1023 bytes.
    DOC fits("<e>" + std::string(1019, 'c') + "</e>");
    ASSERT_FALSE(fits.xp().next_tag());
    EXPECT_EQ(0, fits.xp().copy_element(out));
    DOC too_long("<e>" + std::string(1020, 'c') + "</e>");
    ASSERT_FALSE(too_long.xp().next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, too_long.xp().copy_element(out));
}

// --- Free functions ---------------------------------------------------------------------

TEST(FreeParse, StrFindsTheFirstMatch) {
    const char* msg = "<soft_link>  ../../projects/p/file&amp;x  </soft_link><soft_link>2</soft_link>";
    char buf[64];
    ASSERT_TRUE(parse_str(msg, "<soft_link>", buf, sizeof(buf)));
    EXPECT_STREQ("../../projects/p/file&x", buf);
    std::string s;
    ASSERT_TRUE(parse_str(msg, "<soft_link>", s));
    EXPECT_EQ("../../projects/p/file&x", s);
    char small[6];
    ASSERT_TRUE(parse_str(msg, "<soft_link>", small, sizeof(small)));
    EXPECT_STREQ("../", small);  // cut to five bytes, then stripped
    EXPECT_FALSE(parse_str(msg, "<other>", buf, sizeof(buf)));
    EXPECT_FALSE(parse_str("<a>no end", "<a>", buf, sizeof(buf)));
    EXPECT_FALSE(parse_str("<a", "<a", buf, sizeof(buf)));
    EXPECT_FALSE(parse_str("<a>no end", "<a>", s));
    std::string long_value(5000, 'v');
    ASSERT_TRUE(parse_str(("<a>" + long_value + "</a>").c_str(), "<a>", s));
    EXPECT_EQ(long_value, s);
}

TEST(FreeParse, NumbersRightAfterTheTag) {
    int i = -1;
    EXPECT_TRUE(parse_int("<q><n>0x1f junk", "<n>", i));
    EXPECT_EQ(31, i);
    EXPECT_TRUE(parse_int("<n>-12</n>", "<n>", i));
    EXPECT_EQ(-12, i);
    EXPECT_FALSE(parse_int("<n>99999999999999999999</n>", "<n>", i));
    EXPECT_FALSE(parse_int("<m>1</m>", "<n>", i));
    EXPECT_EQ(-12, i);
    double d = -1;
    EXPECT_TRUE(parse_double("<t>2.5</t>", "<t>", d));
    EXPECT_EQ(2.5, d);
    EXPECT_FALSE(parse_double("<t>inf</t>", "<t>", d));
    EXPECT_FALSE(parse_double("<t>nan</t>", "<t>", d));
    EXPECT_FALSE(parse_double("<t>1e999</t>", "<t>", d));
    EXPECT_EQ(2.5, d);
}

TEST(FreeParse, BoolForms) {
    struct CASE {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"<m><quit/></m>", true, true}, {"<quit />", true, true}, {"<quit>1</quit>", true, true},
        {"<quit>0</quit>", true, false}, {"<other/>", false, false}, {"quit", false, false},
        {"<quit>abc</quit>", true, false},
    };
    for (const CASE& c : cases) {
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(c.ok, parse_bool(c.text, "quit", v)) << c.text;
        EXPECT_EQ(c.ok ? c.value : before, v) << c.text;
    }
}

TEST(FreeParse, AttrValueBetweenQuotes) {
    char buf[8];
    parse_attr("id=\"3\" name=\"work\"", "name", buf, sizeof(buf));
    EXPECT_STREQ("work", buf);
    parse_attr("name=\"a-very-long-name\"", "name", buf, sizeof(buf));
    EXPECT_STREQ("a-very-", buf);
    parse_attr("name=\"open", "name", buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    parse_attr("other=\"x\"", "name", buf, sizeof(buf));
    EXPECT_STREQ("", buf);
}

TEST(XmlEntities, UnescapeTable) {
    struct CASE {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&#65;&#66;C", "ABC"},
        {"&#65", "A"},
        {"&#65x", "Ax"},
        {"&#321;", "A"},          // low 8 bits
        {"&#233;", "\xe9"},
        {"a&#x41;b", "a"},         // hexadecimal: a zero byte ends the string
        {"a&#0;b", "a"},
        {"& plain &nbsp;", "& plain &nbsp;"},
        {"&#65 x; y", "A x; y"},   // a later ";" is not part of the reference
        {"no entities", "no entities"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        xml_unescape(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(XmlEntities, EscapeTable) {
    struct CASE {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b&c>\"'", "a&lt;b&amp;c>\"'"},
        {"\t\n\r", "&#9;&#10;&#13;"},
        {"\x01x\x1f", "x"},
        {"caf\xc3\xa9", "caf&#195;&#169;"},
        {"", ""},
    };
    for (const CASE& c : cases) {
        char buf[64];
        xml_escape(c.in, buf, sizeof(buf));
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    char buf[64];
    non_ascii_escape("<&\t\xe9", buf, sizeof(buf));
    EXPECT_STREQ("<&\t&#233;", buf);
}

TEST(XmlEntities, EscapeStopsNearTheCapacity) {
    std::string in(100, 'a');
    char buf[20];
    memset(buf, 'Z', sizeof(buf));
    xml_escape(in.c_str(), buf, sizeof(buf));
    // Output stops once it has passed capacity - 8 bytes.
    EXPECT_EQ(13u, strlen(buf));
    std::string amps(100, '&');
    xml_escape(amps.c_str(), buf, sizeof(buf));
    EXPECT_LT(strlen(buf), sizeof(buf));
    EXPECT_EQ(0u, strlen(buf) % 5);
    char tiny[4];
    xml_escape("&&&&", tiny, sizeof(tiny));
    EXPECT_STREQ("", tiny);
    xml_escape("abcd", tiny, sizeof(tiny));
    EXPECT_STREQ("a", tiny);
}

TEST(XmlEntities, EscapeThenUnescapeRestoresTheText) {
    const char* text = "a < b & \"c\" \xe9\t\n end";
    char escaped[128];
    xml_escape(text, escaped, sizeof(escaped));
    xml_unescape(escaped);
    EXPECT_STREQ(text, escaped);
}

TEST(StringEdits, StrcatdupGrowsAHeapString) {
    char* s = nullptr;
    ASSERT_EQ(0, strcatdup(s, "ab"));
    ASSERT_EQ(0, strcatdup(s, "cd"));
    EXPECT_STREQ("abcd", s);
    free(s);
}

TEST(StringEdits, ReplaceRemoveAndReplaceContents) {
    char buf[6000];
    strcpy(buf, "one two one");
    EXPECT_TRUE(str_replace(buf, "one", "three"));
    EXPECT_STREQ("three two one", buf);
    EXPECT_FALSE(str_replace(buf, "four", "x"));
    // A tail longer than 4096 bytes survives.
    std::string tail(5000, 't');
    strcpy(buf, ("x" + tail).c_str());
    EXPECT_TRUE(str_replace(buf, "x", "yy"));
    EXPECT_EQ("yy" + tail, std::string(buf));

    strcpy(buf, "a<p>secret</p>b<p>x</p>");
    EXPECT_TRUE(remove_element(buf, "<p>", "</p>"));
    EXPECT_STREQ("ab<p>x</p>", buf);
    EXPECT_FALSE(remove_element(buf, "<q>", "</q>"));
    EXPECT_FALSE(remove_element(buf, "<p>", "</r>"));
    EXPECT_STREQ("ab<p>x</p>", buf);

    strcpy(buf, "<a><v>old</v></a>");
    replace_element_contents(buf, "<v>", "</v>", "brand new");
    EXPECT_STREQ("<a><v>brand new</v></a>", buf);
    replace_element_contents(buf, "<w>", "</w>", "x");
    EXPECT_STREQ("<a><v>brand new</v></a>", buf);
}

TEST(StringEdits, ExtractVenue) {
    const char* prefs =
        "<cpu>1</cpu><venue name=\"home\"><cpu>2</cpu></venue><venue name=\"work\"><cpu>3</cpu>"
        "</venue><disk>5</disk>";
    char out[256];
    extract_venue(prefs, "home", out, sizeof(out));
    EXPECT_STREQ("<cpu>2</cpu>", out);
    extract_venue(prefs, "school", out, sizeof(out));
    EXPECT_STREQ("<cpu>1</cpu><disk>5</disk>", out);
    char small[6];
    extract_venue(prefs, "school", small, sizeof(small));
    EXPECT_STREQ("<cpu>", small);
}

TEST(StringEdits, SgetsWalksLines) {
    const char* text = "first\nsecond line\nrest";
    const char* pos = text;
    char buf[8];
    ASSERT_NE(nullptr, sgets(buf, sizeof(buf), pos));
    EXPECT_STREQ("first", buf);
    ASSERT_NE(nullptr, sgets(buf, sizeof(buf), pos));
    EXPECT_STREQ("second ", buf);
    EXPECT_EQ(nullptr, sgets(buf, sizeof(buf), pos));
    EXPECT_STREQ("rest", pos);
}

namespace {
FILE* file_with(const std::string& content) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    return f;
}
}  // namespace

TEST(DupElement, CopiesProjectPreferencesVerbatimAndTheParserGoesOn) {
    DOC doc(
        "<app_init_data>\n"
        "<project_preferences>\n"
        "  <color_scheme>Tahiti &amp; Sunset</color_scheme>\n"
        "  <!-- kept too -->\n"
        "  <nested><x>1</x></nested>\n"
        "</project_preferences>\n"
        "<slot>7</slot>\n"
        "</app_init_data>\n",
        true);
    XML_PARSER& xp = doc.xp();
    ASSERT_TRUE(xp.parse_start("app_init_data"));
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.tag_is("project_preferences"));
    char* prefs = nullptr;
    ASSERT_EQ(0, dup_element(doc.file(), "project_preferences", &prefs));
    EXPECT_STREQ(
        "<project_preferences>\n"
        "\n"
        "  <color_scheme>Tahiti &amp; Sunset</color_scheme>\n"
        "  <!-- kept too -->\n"
        "  <nested><x>1</x></nested>\n"
        "</project_preferences>\n",
        prefs);
    free(prefs);
    int slot = 0;
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.parse_int("slot", slot));
    EXPECT_EQ(7, slot);
    EXPECT_EQ("/app_init_data", doc.next());
}

TEST(DupElement, OneLineElementKeepsItsContentAndWhatFollows) {
    DOC doc("<pp><a>1</a></pp><slot>3</slot>\n", true);
    ASSERT_FALSE(doc.xp().next_tag());
    char* p = nullptr;
    ASSERT_EQ(0, dup_element(doc.file(), "pp", &p));
    EXPECT_STREQ("<pp>\n<a>1</a></pp>\n", p);
    free(p);
    int slot = 0;
    ASSERT_FALSE(doc.xp().next_tag());
    EXPECT_TRUE(doc.xp().parse_int("slot", slot));
    EXPECT_EQ(3, slot);
}

TEST(DupElement, LongLinesAreNotSplitAcrossTheEndTag) {
    std::string filler(300, 'f');
    FILE* f = file_with("\n<v>" + filler + "</v>\n" + std::string(250, ' ') + "</pp>\n");
    char* p = nullptr;
    ASSERT_EQ(0, dup_element(f, "pp", &p));
    EXPECT_EQ("<pp>\n\n<v>" + filler + "</v>\n</pp>\n", std::string(p));
    free(p);
    fclose(f);
}

TEST(DupElement, MissingEndTagIsASyntaxError) {
    FILE* f = file_with("<a>1</a>\n");
    char* p = nullptr;
    EXPECT_EQ(ERR_XML_SYNTAX, dup_element(f, "pp", &p));
    EXPECT_EQ(nullptr, p);
    fclose(f);
}

TEST(ElementContents, DupElementContentsStopsAtTheEndTagLine) {
    FILE* f = file_with("l1\nl2\n</e>\nafter\n");
    char* p = nullptr;
    ASSERT_EQ(0, dup_element_contents(f, "</e>", &p));
    EXPECT_STREQ("l1\nl2\n", p);
    free(p);
    fclose(f);
    FILE* g = file_with("no end\n");
    EXPECT_EQ(ERR_XML_SYNTAX, dup_element_contents(g, "</e>", &p));
    fclose(g);
}

TEST(ElementContents, BufferFormsOnFileAndStream) {
    FILE* f = file_with("a\nb\n</e>\n");
    char buf[16];
    ASSERT_EQ(0, copy_element_contents(f, "</e>", buf, sizeof(buf)));
    EXPECT_STREQ("a\nb\n", buf);
    fclose(f);
    FILE* g = file_with("abcdef\nghijkl\n</e>\n");
    char small[10];
    EXPECT_EQ(ERR_XML_SYNTAX, copy_element_contents(g, "</e>", small, sizeof(small)));
    fclose(g);
    FILE* h = file_with("a\n");
    EXPECT_EQ(ERR_XML_SYNTAX, copy_element_contents(h, "</e>", buf, sizeof(buf)));
    fclose(h);

    MIOFILE mio;
    mio.init_buf_read("x\ny\n</e>\nz\n");
    ASSERT_EQ(0, copy_element_contents(mio, "</e>", buf, sizeof(buf)));
    EXPECT_STREQ("x\ny\n", buf);
}

TEST(ElementContents, StringFormsOnFileAndStream) {
    FILE* f = file_with("a\n<b>2</b></e>tail");
    std::string s;
    ASSERT_EQ(0, copy_element_contents(f, "</e>", s));
    EXPECT_EQ("a\n<b>2</b>", s);
    char rest[8] = "";
    ASSERT_NE(nullptr, fgets(rest, sizeof(rest), f));
    EXPECT_STREQ("tail", rest);
    fclose(f);

    MIOFILE mio;
    mio.init_buf_read("x\ny\n</e>\n");
    ASSERT_EQ(0, copy_element_contents(mio, "</e>", s));
    EXPECT_EQ("x\ny\n", s);
    MIOFILE cut;
    cut.init_buf_read("x\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_XML_SYNTAX, copy_element_contents(cut, "</e>", s));
    EXPECT_EQ("copy_element_contents(): no end tag\n", testing::internal::GetCapturedStderr());
}

TEST(ElementContents, CopyStream) {
    std::string big(5000, 'b');
    big += "end";
    FILE* in = file_with(big);
    FILE* out = tmpfile();
    ASSERT_EQ(0, copy_stream(in, out));
    rewind(out);
    std::string got(big.size() + 10, 0);
    got.resize(fread(&got[0], 1, got.size(), out));
    EXPECT_EQ(big, got);
    fclose(in);
    fclose(out);
    FILE* in2 = file_with("data");
    FILE* ro = fopen("/dev/null", "r");
    EXPECT_EQ(ERR_FWRITE, copy_stream(in2, ro));
    fclose(in2);
    fclose(ro);
}

TEST(ElementContents, SkipUnrecognized) {
    MIOFILE mio;
    mio.init_buf_read("  <x>1</x>\n</thing>\nnext\n");
    EXPECT_EQ(0, skip_unrecognized("<thing attr=\"1\">\n", mio));
    char line[16];
    ASSERT_NE(nullptr, mio.fgets(line, sizeof(line)));
    EXPECT_STREQ("next\n", line);
    MIOFILE none;
    none.init_buf_read("");
    EXPECT_EQ(0, skip_unrecognized("<a>1</a>\n", none));
    EXPECT_EQ(0, skip_unrecognized("<a/>\n", none));
    EXPECT_EQ(ERR_XML_SYNTAX, skip_unrecognized("no tag\n", none));
    EXPECT_EQ(ERR_XML_SYNTAX, skip_unrecognized("<open\n", none));
    MIOFILE cut;
    cut.init_buf_read("<x>\n");
    EXPECT_EQ(ERR_XML_SYNTAX, skip_unrecognized("<thing>\n", cut));
}
