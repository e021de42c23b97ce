/*
 * Drives XML_PARSER over short documents and one large sample, through the DOC helper, which reads
 * from a temporary FILE or from memory. next_tag puts the next item into current_tag and says in
 * last_was_tag whether it is a tag; the typed readers then compare the name and, on a match, read
 * the content and the end tag. A refused name consumes nothing, but refused content has already
 * been read, and several tests check where the parser stands afterwards. Further tests cover
 * limits on item length, skipping and copying of whole elements, and the cap on warnings.
 */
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
    // Keeps its own copy of the text, so a DOC may be built from a temporary string.
    explicit DOC(const std::string& text, bool from_file = false) : text_(text) {
        if (from_file) {
            file_ = tmpfile();
            // Writes by length, so zero bytes inside the text reach the file. The buffer mode
            // passes a C string instead, whose end is the first zero byte.
            fwrite(text_.data(), 1, text_.size(), file_);
            // Goes back to the start; a position call is also required between writing to a stream
            // and reading from it.
            rewind(file_);
            mio_.init_file(file_);
        } else {
            mio_.init_buf_read(text_.c_str());
        }
        xp_.reset(new XML_PARSER(&mio_));
    }
    ~DOC() {
        // Closing a file made by tmpfile also deletes it. In buffer mode file_ is still null.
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
    // The order of these fields matters: mio_ reads from text_ or file_, and xp_ holds a pointer
    // to mio_. Being declared last, the parser is destroyed first.
    std::string text_;
    FILE* file_ = nullptr;
    MIOFILE mio_;
    std::unique_ptr<XML_PARSER> xp_;
};

// The parameter selects the source: true reads through a FILE, false from memory.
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
    // These start values differ from the values in the document, so a reader that does not store
    // its result makes a check fail.
    char name[64] = "";
    int count = -1;
    double share = -1;
    unsigned long long big = 0;
    unsigned long mask = 0;
    bool flag = false, off = true;
    std::string long_text;
    bool saw_stray = false, saw_end = false;
    while (!xp.next_tag()) {
        // Text must be sorted out before the readers, which compare names and would take it for a
        // tag.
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
        // Reached by elements that no reader accepted. It consumes the whole <unknown> element, so
        // its inner <x> does not appear in this loop.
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
    // next_tag would cut an item of this length to 246 characters; parse_string returns all 300.
    EXPECT_EQ(std::string(300, 'y'), long_text);
}

TEST_P(BOTH_MODES, ItemsTagsTextAndCdata) {
    // Blanks around a text are removed and those inside it stay. "<c />" is reported as "c/",
    // without the blank. CDATA is trimmed too, but its <x> and &amp; stay as written.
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
    // A comment ends at "-->" with nothing in between. The hundred dashes followed by a blank do
    // not close it, nor does "-- >". In "<!-->" the dashes of the opening do not count for the
    // end, while "<!---->" is complete.
    std::string long_comment = "<!--" + std::string(100, '-') + " > -- >" + std::string(50, 'c') + "-->";
    DOC doc("<!-- first --><!-->still inside-->" + long_comment + "<a><!--x--><!----><b/>\n<!-- last -->",
            GetParam());
    EXPECT_EQ("a", doc.next());
    EXPECT_EQ("b/", doc.next());
    EXPECT_EQ("<EOF>", doc.next());
}

TEST_P(BOTH_MODES, UnclosedCommentIsEndOfInput) {
    // The blank in "-- >" keeps the comment open, so it takes in the rest of the input.
    DOC doc("<a><!-- never closed -- >", GetParam());
    EXPECT_EQ("a", doc.next());
    EXPECT_EQ("<EOF>", doc.next());
}

TEST_P(BOTH_MODES, AttributesGoToTheirBufferAndSlashesToTheName) {
    // One blank after the name is the separator and further blanks belong to the attribute text,
    // as the third tag shows.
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
    // The slash of "p/q" is moved behind the name, giving "a/", and the attribute text keeps "pq".
    EXPECT_STREQ("a/", xp.current_tag);
    EXPECT_STREQ("href=\"pq\"", attrs);
    ASSERT_FALSE(xp.next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("e/", xp.current_tag);
    EXPECT_STREQ(" attr=\"1\" ", attrs);
}

TEST(XmlParser, FileAndBufferGiveTheSameItemsForARealisticDocument) {
    std::string text = read_text(unit_data_path("bench_init_data.xml"));
    // Without this check, an empty text would give two empty lists, which compare equal.
    ASSERT_GT(text.size(), 10000u);
    std::vector<std::string> items[2];
    for (int mode = 0; mode < 2; mode++) {
        DOC doc(text, mode == 1);
        char attrs[256];
        while (!doc.xp().next_tag(attrs, sizeof(attrs))) {
            // The prefix keeps a tag apart from a text with the same characters. attrs can be
            // tested for every item because it is emptied when an item has no attributes.
            items[mode].push_back(std::string(doc.xp().last_was_tag ? "T:" : "D:") +
                                  doc.xp().current_tag + (attrs[0] ? " @" + std::string(attrs) : ""));
        }
        // The whole input was consumed, not given up early.
        if (mode == 1) {
            // feof becomes true after a read has met the end of the file, so stopping earlier
            // would be noticed. The buffer has no such sign, but its list must equal the file's
            // list.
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
    // Five bytes hold four characters and the terminator. The dropped characters are still
    // consumed, so the tag itself is read in full.
    EXPECT_STREQ("a=\"0", attrs);
}

TEST(XmlParser, AttributeBufferIsClearedForAnItemWithoutAttributes) {
    DOC doc("<t a=\"1\">text");
    char attrs[32];
    ASSERT_FALSE(doc.xp().next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ("a=\"1\"", attrs);
    // Calls get_aux directly, with the parser's own tag buffer as target. Its result is not
    // checked: "text" runs into the end of the input, and the point is that attrs is emptied even
    // then.
    doc.xp().get_aux(doc.xp().current_tag, XML_TAG_BUF_LEN, attrs, sizeof(attrs));
    EXPECT_STREQ("", attrs);
}

TEST(XmlParser, SelfClosingElementsAreEmptyStringsAndTrueBooleansButNoNumbers) {
    for (const char* form : {"<x/>", "<x />"}) {
        // Each next_tag steps onto a fresh copy of the element. The four numeric readers can share
        // one copy, because each refuses it without consuming anything.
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
    // An element with an end tag but no content is a valid 0 for numbers and a valid empty string,
    // unlike "<n/>", which the numeric readers refuse.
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
    // Empty content is no boolean: the call returns false and b stays true. The end tag has been
    // read by then, so a caller's loop goes on with the next element.
    EXPECT_FALSE(xp.parse_bool("b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(xp.last_was_tag);
    // parse_bool consumed the end tag.
    EXPECT_EQ("next/", doc.next());
}

// Base zero follows the C prefixes: 0x10 is 16, 010 is octal and gives 8, and 08 is refused
// because 8 is no octal digit. Blanks around the number are allowed but other characters are not.
// 3000000000 exceeds the largest int, 2147483647, and is refused, not wrapped.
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
        // No case has the value -99, so it shows whether a refused call left the target alone.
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
    // The number does not fit into 64 bits. v must still hold 31 from the first element.
    EXPECT_FALSE(ul.xp().parse_ulong("u", v));
    EXPECT_EQ(31ul, v);
}

TEST(XmlParser, NumericReaderFailureLeavesTheEndTagForTheLoop) {
    DOC doc("<n>12abc</n><m>3</m>");
    XML_PARSER& xp = doc.xp();
    int n = 0, m = 0;
    ASSERT_FALSE(xp.next_tag());
    EXPECT_FALSE(xp.parse_int("n", n));
    // The content was the last item read, so last_was_tag is false although the parser had started
    // on a tag.
    EXPECT_FALSE(xp.last_was_tag);
    // A reader loop gets the leftover "/n" as an item of its own. Passing over it leads to the
    // next element, and m is read normally.
    EXPECT_EQ("/n", doc.next());
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.parse_int("m", m));
    EXPECT_EQ(3, m);
}

// The content is converted like an integer and a value other than 0 means true, so 0x2 is true
// while the word "true" is refused. A wrong end tag makes the call fail even after a good value.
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
        // Starts with the opposite of the table's value, so an accepted case must change v and a
        // refused one must leave it.
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(c.ok, doc.xp().parse_bool("b", v)) << c.doc;
        EXPECT_EQ(c.ok ? c.value : before, v) << c.doc;
    }
}

TEST(XmlParser, StringsAreUnescapedButCdataIsKept) {
    // In ordinary text &amp; becomes & and the character numbers 65 and 66 become A and B. Inside
    // CDATA the same characters are content and are not translated.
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
        // Seven characters fit. The first case is too long, and the others fail after reading has
        // begun, yet none may leave part of a text in buf.
        char buf[8] = "keep";
        EXPECT_FALSE(doc.xp().parse_str("s", buf, sizeof(buf))) << c.doc;
        EXPECT_STREQ("keep", buf) << c.doc;
    }
}

TEST(XmlParser, ParseStrIgnoresOtherNames) {
    DOC doc("<name>v</name>");
    ASSERT_FALSE(doc.xp().next_tag());
    char buf[8] = "keep";
    // Names must match in full: neither a beginning of the tag's name nor a longer name is
    // accepted. As a refused name reads nothing, the content is still the next item.
    EXPECT_FALSE(doc.xp().parse_str("nam", buf, sizeof(buf)));
    EXPECT_FALSE(doc.xp().parse_str("names", buf, sizeof(buf)));
    EXPECT_STREQ("keep", buf);
    EXPECT_EQ("v", doc.next());
}

TEST(XmlParser, ParseStartSkipsOneDeclaration) {
    EXPECT_TRUE(DOC("<?xml version=\"1.0\"?>\n<job>").xp().parse_start("job"));
    EXPECT_TRUE(DOC("  <job>").xp().parse_start("job"));
    EXPECT_FALSE(DOC("<other>").xp().parse_start("job"));
    // After the declaration the very next item must be the expected tag; text in front of it makes
    // the call fail.
    EXPECT_FALSE(DOC("<?xml version=\"1.0\"?>text<job>").xp().parse_start("job"));
    EXPECT_FALSE(DOC("").xp().parse_start("job"));
    DOC text("text<job>");
    // Set to true beforehand, so that the false checked below must come from parse_start having
    // read a text.
    text.xp().last_was_tag = true;
    EXPECT_FALSE(text.xp().parse_start("job"));
    EXPECT_FALSE(text.xp().last_was_tag);
}

TEST(XmlParser, LongItemsAreCutTo246Characters) {
    std::string name(300, 'n');
    DOC doc("<" + name + ">" + std::string(1000, 't') + "<x>");
    // The characters beyond the limit are discarded, not returned as a further item: the next call
    // gives the text that follows the tag.
    EXPECT_EQ(std::string(246, 'n'), doc.next());
    EXPECT_EQ(std::string(246, 't'), doc.next());
}

TEST(XmlParser, ItemsLargerThanTheTagBufferOverflow) {
    DOC text(std::string(5000, 't') + "<x>");
    // Beyond the size of the tag buffer an item is no longer shortened. next_tag then fails just
    // as it does at the end of the input.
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
    // strnlen gives 3 if the last byte is the terminator, and 3 + 1 = 4; without a terminator it
    // would give 4 and the sum would be 5.
    EXPECT_EQ(4u, strnlen(buf, sizeof(buf)) + 1);  // still terminated
}

TEST(XmlParser, OverlongCdataOverflowsWithoutSwallowingTheRest) {
    // Sixteen characters leave no room for a terminator in a buffer of 16.
    DOC doc("<![CDATA[0123456789abcdef]]><next/>");
    char buf[16];
    EXPECT_EQ(XML_ITEM_OVERFLOW, doc.xp().get_aux(buf, sizeof(buf), nullptr, 0));
    // The section is read to its "]]>" in spite of the overflow. Otherwise the rest of the content
    // would turn up here as text.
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
    // The zero byte is added on its own, because a string built from a literal would end at it.
    with_zero += '\0';
    with_zero += "</a><b/>";
    // The file mode is needed here, as the memory mode would end its text at the zero byte in any
    // case.
    DOC file(with_zero, true);
    EXPECT_EQ("a", file.next());
    EXPECT_EQ("<EOF>", file.next());
    // Built with its length, 5, so that the zero byte and the characters after it become part of
    // the string.
    DOC tag(std::string("<a\0b>", 5), true);
    EXPECT_EQ("<EOF>", tag.next());
}

TEST(XmlParser, SkipUnexpectedConsumesNestedElementsOfTheSameName) {
    // The inner <a></a> pair opens and closes a level of its own, <a/> opens none, and the "</a>"
    // in the comment does not count. Skipping therefore ends at the last </a>.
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
    // "x/" has no content, so returning at once is right: reading on would swallow <after/>. With
    // false as second argument nothing is logged.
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
    // The depth of 200000 would exhaust the stack if each level took a recursive call, so skipping
    // has to work with a loop.
    for (int i = 0; i < 200000; i++) deep += "<d>";
    for (int i = 0; i < 200000; i++) deep += "</d>";
    deep += "<next/>";
    DOC doc(deep);
    ASSERT_FALSE(doc.xp().next_tag());
    doc.xp().skip_unexpected("d", false, "");
    EXPECT_EQ("next/", doc.next());
    DOC cut("<u><v>");
    ASSERT_FALSE(cut.xp().next_tag());
    // Neither element is closed. Skipping must stop at the end of the input instead of waiting for
    // an end tag.
    cut.xp().skip_unexpected("u", false, "");
    EXPECT_EQ("<EOF>", cut.next());
}

TEST(XmlParser, CopyElementGivesTheElementAsText) {
    DOC doc("<e attr=\"dropped\">\n  <x>1</x>\n  <y/>\n</e><s/></z>");
    XML_PARSER& xp = doc.xp();
    std::string out;
    ASSERT_FALSE(xp.next_tag());
    ASSERT_EQ(0, xp.copy_element(out));
    // The opening tag is written from its name, without attributes. Blanks next to the outer tags
    // are dropped, while those between the inner elements are kept.
    EXPECT_EQ("<e><x>1</x>\n  <y/></e>", out);
    ASSERT_FALSE(xp.next_tag());
    ASSERT_EQ(0, xp.copy_element(out));
    EXPECT_EQ("<s/>", out);
    ASSERT_FALSE(xp.next_tag());
    // The parser stands on "/z", an end tag, which begins no element that could be copied.
    EXPECT_EQ(ERR_XML_SYNTAX, xp.copy_element(out));
}

TEST(XmlParser, CopyElementFailsWithoutItsEndWithinTheLimit) {
    DOC cut("<e>abc");
    std::string out;
    ASSERT_FALSE(cut.xp().next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, cut.xp().copy_element(out));
    // On failure out already contains the opening tag, so callers must look at the return code and
    // not at the text.
    EXPECT_EQ("<e>", out);
    // Content and closing tag together may take 1023 bytes.
    DOC fits("<e>" + std::string(1019, 'c') + "</e>");
    ASSERT_FALSE(fits.xp().next_tag());
    EXPECT_EQ(0, fits.xp().copy_element(out));
    DOC too_long("<e>" + std::string(1020, 'c') + "</e>");
    ASSERT_FALSE(too_long.xp().next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, too_long.xp().copy_element(out));
}

TEST(XmlParser, UnexpectedItemWarningsOfOneParseAreCappedWithACount) {
    std::string text;
    for (int i = 0; i < 25; i++) text += "<u" + std::to_string(i) + "/>";
    testing::internal::CaptureStderr();
    {
        // The inner block destroys doc before the captured text is fetched, so output written at
        // its destruction would be included.
        DOC doc(text);
        XML_PARSER& xp = doc.xp();
        while (!xp.next_tag()) xp.skip_unexpected(xp.current_tag, true, "T");
    }
    std::string log = testing::internal::GetCapturedStderr();
    std::string expected;
    // The first ten warnings are written in full. Of the 25 elements 25 - 10 = 15 remain, and one
    // last line gives that number.
    for (int i = 0; i < 10; i++) expected += "Unrecognized XML tag '<u" + std::to_string(i) + "/>' in T; skipping\n";
    EXPECT_EQ(expected + "15 more unexpected XML items not shown\n", log);
}
