/*
 * Checks the text and XML helpers: tag lookups in a string, entity escaping, edits in place, and
 * the readers that copy an element out of a FILE or MIOFILE. file_with turns a string into a
 * temporary FILE, and FILE_DOC puts a MIOFILE and an XML_PARSER on top of one. The dup_element
 * tests depend on that sharing: the parser first consumes the opening tag, dup_element reads on
 * from the same position, and the parser must then find the tag that follows. Copies returned
 * through a char pointer are on the heap and the caller frees them.
 */
#include "xml_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Writing leaves the position at the end, so without the rewind the first read would find nothing.
// The caller closes the FILE, which also deletes it, as tmpfile promises.
FILE* file_with(const std::string& content) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    return f;
}

// A parser over a FILE, for the helpers that continue on the parser's FILE.
struct FILE_DOC {
    // Members are built in the order they are declared, so mio exists before xp takes its address.
    // mio gets its FILE only in the body, which is early enough because nothing is parsed until
    // later.
    explicit FILE_DOC(const std::string& text) : f(file_with(text)), xp(&mio) {
        mio.init_file(f);
    }
    ~FILE_DOC() { fclose(f); }
    FILE* f;
    MIOFILE mio;
    XML_PARSER xp;
};

}  // namespace

// The value is unescaped and stripped of outer blanks, and the second soft_link is ignored. The
// char form cuts the raw text to the buffer before it strips, so a small buffer can yield less
// than it could hold.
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
    // A start tag without its end tag counts as not found, in both forms.
    EXPECT_FALSE(parse_str("<a>no end", "<a>", buf, sizeof(buf)));
    EXPECT_FALSE(parse_str("<a", "<a", buf, sizeof(buf)));
    EXPECT_FALSE(parse_str("<a>no end", "<a>", s));
    // The string form has no fixed limit on the length of a value.
    std::string long_value(5000, 'v');
    ASSERT_TRUE(parse_str(("<a>" + long_value + "</a>").c_str(), "<a>", s));
    EXPECT_EQ(long_value, s);
}

TEST(FreeParse, NumbersRightAfterTheTag) {
    int i = -1;
    // Hexadecimal is accepted (0x1f is 31), text after the number is ignored, and no end tag is
    // needed.
    EXPECT_TRUE(parse_int("<q><n>0x1f junk", "<n>", i));
    EXPECT_EQ(31, i);
    EXPECT_TRUE(parse_int("<n>-12</n>", "<n>", i));
    EXPECT_EQ(-12, i);
    // A number too large for an int is refused rather than clipped. The check of i below shows
    // that a refused call leaves the variable as it was, here at -12.
    EXPECT_FALSE(parse_int("<n>99999999999999999999</n>", "<n>", i));
    EXPECT_FALSE(parse_int("<m>1</m>", "<n>", i));
    EXPECT_EQ(-12, i);
    double d = -1;
    EXPECT_TRUE(parse_double("<t>2.5</t>", "<t>", d));
    EXPECT_EQ(2.5, d);
    // strtod would take inf and nan as numbers and turn 1e999 into infinity. parse_double refuses
    // all three and leaves d at 2.5.
    EXPECT_FALSE(parse_double("<t>inf</t>", "<t>", d));
    EXPECT_FALSE(parse_double("<t>nan</t>", "<t>", d));
    EXPECT_FALSE(parse_double("<t>1e999</t>", "<t>", d));
    EXPECT_EQ(2.5, d);
}

TEST(FreeParse, BoolForms) {
    // ok tells whether the tag was found, value what was then stored. The two are separate:
    // "<quit>abc</quit>" is found but stores false, while a bare "quit" without brackets is not
    // found.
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
        // Starts at the opposite of the expected value, so a call that reports success without
        // storing anything is caught. When the tag is not found, v must keep this starting value.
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
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_STREQ("a-very-", buf);
    // Without a closing quote the result is empty, not the rest of the text. The buffer still
    // holds "a-very-" from the call before, so this also shows that it is overwritten.
    parse_attr("name=\"open", "name", buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    parse_attr("other=\"x\"", "name", buf, sizeof(buf));
    EXPECT_STREQ("", buf);
}

TEST(XmlEntities, UnescapeTable) {
    // Unescaping is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. A numeric
    // reference keeps only its low byte, so 321, which is 256 + 65, gives "A". It also works
    // without its semicolon, and unknown names such as &nbsp; are left as they stand.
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
        // The string form must agree with the char form on a zero byte too. EXPECT_EQ compares the
        // full length, so "a&#0;b" has to shrink to one character and not carry an embedded zero.
        xml_unescape(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(XmlEntities, EscapeTable) {
    // Only "<" and "&" are escaped as markup; ">" and quotes pass through. Tab, newline and
    // carriage return become references, other control characters are dropped, and bytes above
    // ASCII are written one by one, so a two-byte UTF-8 letter gives two references.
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
    // This variant touches only bytes above ASCII: markup and the tab stay, and 0xe9 becomes 233.
    non_ascii_escape("<&\t\xe9", buf, sizeof(buf));
    EXPECT_STREQ("<&\t&#233;", buf);
}

TEST(XmlEntities, EscapeStopsNearTheCapacity) {
    std::string in(100, 'a');
    char buf[20];
    // Filling the buffer first makes a forgotten terminating zero visible as a wrong length.
    memset(buf, 'Z', sizeof(buf));
    xml_escape(in.c_str(), buf, sizeof(buf));
    // Output stops once it has passed capacity - 8 bytes.
    EXPECT_EQ(13u, strlen(buf));
    std::string amps(100, '&');
    xml_escape(amps.c_str(), buf, sizeof(buf));
    EXPECT_LT(strlen(buf), sizeof(buf));
    // Each "&" grows to the five bytes of "&amp;", so a length divisible by five means that no
    // entity was cut in half.
    EXPECT_EQ(0u, strlen(buf) % 5);
    char tiny[4];
    // With 4 bytes the threshold is below zero, so at most one character is handled. "&amp;" needs
    // five bytes and is left out whole, while a plain "a" fits.
    xml_escape("&&&&", tiny, sizeof(tiny));
    EXPECT_STREQ("", tiny);
    xml_escape("abcd", tiny, sizeof(tiny));
    EXPECT_STREQ("a", tiny);
}

TEST(XmlEntities, EscapeThenUnescapeRestoresTheText) {
    // Holds nothing that escaping drops. Control characters other than tab, newline and carriage
    // return would not survive the round trip.
    const char* text = "a < b & \"c\" \xe9\t\n end";
    char escaped[128];
    xml_escape(text, escaped, sizeof(escaped));
    xml_unescape(escaped);
    EXPECT_STREQ(text, escaped);
}

TEST(StringEdits, StrcatdupGrowsAHeapString) {
    char* s = nullptr;
    // A null pointer counts as an empty string, so a text can be built up from nothing. The
    // pointer is passed by reference because growing may move the block.
    ASSERT_EQ(0, strcatdup(s, "ab"));
    ASSERT_EQ(0, strcatdup(s, "cd"));
    EXPECT_STREQ("abcd", s);
    free(s);
}

TEST(StringEdits, ReplaceRemoveAndReplaceContents) {
    // All these edits work in place and get no buffer size, so the buffer must have room for the
    // longest result, here 5002 characters and the zero.
    char buf[6000];
    strcpy(buf, "one two one");
    // Only the first match is replaced; the second "one" stays.
    EXPECT_TRUE(str_replace(buf, "one", "three"));
    EXPECT_STREQ("three two one", buf);
    EXPECT_FALSE(str_replace(buf, "four", "x"));
    // A tail longer than 4096 bytes survives.
    std::string tail(5000, 't');
    strcpy(buf, ("x" + tail).c_str());
    // The replacement is longer than the match, so the whole tail has to move up by one byte
    // without being overwritten or cut.
    EXPECT_TRUE(str_replace(buf, "x", "yy"));
    EXPECT_EQ("yy" + tail, std::string(buf));

    strcpy(buf, "a<p>secret</p>b<p>x</p>");
    EXPECT_TRUE(remove_element(buf, "<p>", "</p>"));
    EXPECT_STREQ("ab<p>x</p>", buf);
    EXPECT_FALSE(remove_element(buf, "<q>", "</q>"));
    // The start tag is there but the end tag is not, and the text must stay whole rather than lose
    // everything after the start.
    EXPECT_FALSE(remove_element(buf, "<p>", "</r>"));
    EXPECT_STREQ("ab<p>x</p>", buf);

    strcpy(buf, "<a><v>old</v></a>");
    // The new contents are longer than the old, so the end tag moves too. An element that is not
    // there, as in the next call, changes nothing.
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
    // A venue that exists gives only its own contents. One that does not gives the general
    // preferences, with every venue block taken out: cpu 1 and disk 5, but neither cpu 2 nor cpu
    // 3.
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
    // A line too long for the buffer is cut to seven characters and the rest of it is skipped, so
    // the next call starts on a new line.
    EXPECT_STREQ("second ", buf);
    // A last line without a newline is not returned, and pos stays at its start.
    EXPECT_EQ(nullptr, sgets(buf, sizeof(buf), pos));
    EXPECT_STREQ("rest", pos);
}


TEST(DupElement, CopiesProjectPreferencesVerbatimAndTheParserGoesOn) {
    FILE_DOC doc(
        "<app_init_data>\n"
        "<project_preferences>\n"
        "  <color_scheme>Tahiti &amp; Sunset</color_scheme>\n"
        "  <!-- kept too -->\n"
        "  <nested><x>1</x></nested>\n"
        "</project_preferences>\n"
        "<slot>7</slot>\n"
        "</app_init_data>\n");
    XML_PARSER& xp = doc.xp;
    ASSERT_TRUE(xp.parse_start("app_init_data"));
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.tag_is("project_preferences"));
    char* prefs = nullptr;
    // Called just after the parser has consumed the opening tag. dup_element writes that tag anew
    // from the name, followed by a newline. The newline left over from the source line comes next,
    // hence the empty line in the expected text.
    ASSERT_EQ(0, dup_element(doc.f, "project_preferences", &prefs));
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
    // next_tag() returns false when it has found a tag. This one must be slot: dup_element has to
    // stop after the end tag without reading further.
    ASSERT_FALSE(xp.next_tag());
    ASSERT_TRUE(xp.parse_int("slot", slot));
    EXPECT_EQ(7, slot);
    ASSERT_FALSE(xp.next_tag());
    EXPECT_STREQ("/app_init_data", xp.current_tag);
}

TEST(DupElement, OneLineElementKeepsItsContentAndWhatFollows) {
    FILE_DOC doc("<pp><a>1</a></pp><slot>3</slot>\n");
    ASSERT_FALSE(doc.xp.next_tag());
    char* p = nullptr;
    ASSERT_EQ(0, dup_element(doc.f, "pp", &p));
    // Everything stands on one line, so reading whole lines would swallow the slot element as
    // well. The contents before the end tag are kept, and the end tag gets a newline of its own.
    EXPECT_STREQ("<pp>\n<a>1</a></pp>\n", p);
    free(p);
    int slot = 0;
    ASSERT_FALSE(doc.xp.next_tag());
    EXPECT_TRUE(doc.xp.parse_int("slot", slot));
    EXPECT_EQ(3, slot);
}

TEST(DupElement, LongLinesAreNotSplitAcrossTheEndTag) {
    std::string filler(300, 'f');
    // One line is longer than 300 bytes and the end tag stands behind 250 blanks. The tag must
    // still be recognized as a whole, and the blanks before it are not copied.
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
    // On failure the pointer stays null, so there is nothing to free.
    EXPECT_EQ(nullptr, p);
    fclose(f);
}

// The read-buffer form gives what the FILE form gives, and leaves the parser where the FILE
// form leaves it: both parsers then read the same next item.
TEST(DupElement, BufferFormMatchesTheFileForm) {
    const std::string filler(300, 'f');
    // Together these cover an indented body, everything on one line, blanks around the end tag,
    // input that stops right at the end tag, an end tag that never comes, and an empty element.
    const char* const docs[] = {
        "<pp>\n  <a>1</a>\n  <!-- c -->\n</pp>\n<slot>7</slot>\n",
        "<pp><a>1</a></pp><slot>3</slot>\n",
        "<pp>\n<a>2</a>   </pp>   \n<slot>4</slot>\n",
        "<pp>\n<v>x</v>\n</pp>",
        "<pp>\n<a>1</a>\n",
        "<pp></pp>\n<slot>5</slot>",
    };
    std::vector<std::string> cases(std::begin(docs), std::end(docs));
    cases.push_back("<pp>\n<v>" + filler + "</v>\n" + std::string(250, ' ') + "</pp>\n<z/>\n");
    for (const std::string& text : cases) {
        FILE_DOC file(text);
        MIOFILE mem;
        // Each text outlives the MIOFILE that reads it, since both last at least to the end of the
        // loop body.
        mem.init_buf_read(text.c_str());
        XML_PARSER xp(&mem);
        ASSERT_FALSE(file.xp.next_tag());
        ASSERT_FALSE(xp.next_tag());
        char* from_file = nullptr;
        char* from_memory = nullptr;
        int rf = dup_element(file.mio, "pp", &from_file);
        int rm = dup_element(mem, "pp", &from_memory);
        EXPECT_EQ(rf, rm) << text;
        // The text without an end tag leaves both pointers null, and they are compared as empty
        // strings. Freeing them afterwards does nothing.
        EXPECT_STREQ(from_file ? from_file : "", from_memory ? from_memory : "") << text;
        free(from_file);
        free(from_memory);
        bool end_file = file.xp.next_tag();
        bool end_memory = xp.next_tag();
        EXPECT_EQ(end_file, end_memory) << text;
        // current_tag is compared only if both parsers found another tag; at the end of the input
        // there is no new one.
        if (!end_file && !end_memory) {
            EXPECT_STREQ(file.xp.current_tag, xp.current_tag) << text;
        }
    }
}

TEST(ElementContents, DupElementContentsStopsAtTheEndTagLine) {
    FILE* f = file_with("l1\nl2\n</e>\nafter\n");
    char* p = nullptr;
    ASSERT_EQ(0, dup_element_contents(f, "</e>", &p));
    // The end tag itself is not part of the copy.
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
    // The two lines need 14 bytes and the buffer has 10. Contents that do not fit give the same
    // error as an end tag that is not found.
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
    // The end tag stands in the middle of a line. Copying must stop right behind it, so that the
    // fgets below still gets "tail".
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
    // The MIOFILE form also reports a missing end tag on stderr. Capturing it keeps the test
    // output tidy and lets the exact message be checked.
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
    // Ten bytes longer than the input, so that extra output would show up. The next line cuts the
    // string to what was really read.
    std::string got(big.size() + 10, 0);
    got.resize(fread(&got[0], 1, got.size(), out));
    EXPECT_EQ(big, got);
    fclose(in);
    fclose(out);
    FILE* in2 = file_with("data");
    // Opened for reading only, so that every write to it fails.
    FILE* ro = fopen("/dev/null", "r");
    EXPECT_EQ(ERR_FWRITE, copy_stream(in2, ro));
    fclose(in2);
    fclose(ro);
}

TEST(ElementContents, SkipUnrecognized) {
    MIOFILE mio;
    mio.init_buf_read("  <x>1</x>\n</thing>\nnext\n");
    // The line passed in has already been read from the stream. The element name is taken without
    // its attributes, and lines are skipped up to and including the one with </thing>.
    EXPECT_EQ(0, skip_unrecognized("<thing attr=\"1\">\n", mio));
    char line[16];
    ASSERT_NE(nullptr, mio.fgets(line, sizeof(line)));
    EXPECT_STREQ("next\n", line);
    MIOFILE none;
    none.init_buf_read("");
    // The stream is empty, so these two calls can only succeed because an element closed on its
    // own line needs no further reading.
    EXPECT_EQ(0, skip_unrecognized("<a>1</a>\n", none));
    EXPECT_EQ(0, skip_unrecognized("<a/>\n", none));
    EXPECT_EQ(ERR_XML_SYNTAX, skip_unrecognized("no tag\n", none));
    EXPECT_EQ(ERR_XML_SYNTAX, skip_unrecognized("<open\n", none));
    MIOFILE cut;
    cut.init_buf_read("<x>\n");
    EXPECT_EQ(ERR_XML_SYNTAX, skip_unrecognized("<thing>\n", cut));
}
