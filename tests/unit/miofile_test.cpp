/*
 * Exercises MIOFILE, which offers one set of character, line and printf calls over a stdio file,
 * an MFILE, a string to read or a fixed buffer to fill. An init call selects the mode, and the
 * later calls act on that target. The modes differ at the edges, above all in how fgets and eof
 * treat the end of input, and the tests pin those differences.
 */
#include "miofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mfile.h"
#include "test_support.h"

namespace {

FILE* file_with(const std::string& content) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    // Without the rewind, reading would start at the end of what was just written. The temporary
    // file vanishes when the test closes it.
    rewind(f);
    return f;
}

std::string read_all(MIOFILE& mio) {
    std::string out;
    // c is an int so that a 0xff byte stays distinct from EOF.
    for (int c; (c = mio._getc()) != EOF;) out += static_cast<char>(c);
    return out;
}

}  // namespace

TEST(MioFile, StartsWithNoModeSelected) {
    MIOFILE mio;
    EXPECT_EQ(nullptr, mio.mf);
    EXPECT_EQ(nullptr, mio.wbuf);
    EXPECT_EQ(0, mio.wlen);
    EXPECT_EQ(nullptr, mio.rbuf);
    EXPECT_EQ(nullptr, mio.f);
    EXPECT_EQ(EOF, mio._getc());
    EXPECT_EQ(-1, mio.printf("x"));
}

TEST(MioFile, BufferReadGivesBytesUntilTheTerminator) {
    // The byte 0xff must come back as 255; returned as a negative char it would equal EOF and end
    // the input early.
    const char text[] = "a\xff";
    MIOFILE mio;
    mio.init_buf_read(text);
    EXPECT_EQ('a', mio._getc());
    EXPECT_EQ(0xff, mio._getc());
    EXPECT_EQ(EOF, mio._getc());
    EXPECT_EQ(EOF, mio._getc());
    EXPECT_EQ(text + 2, mio.rbuf);  // never moves past the terminator
}

TEST(MioFile, UngetcStepsBackInBothInputModes) {
    MIOFILE b;
    b.init_buf_read("xy");
    EXPECT_EQ('x', b._getc());
    EXPECT_EQ('x', b._ungetc('x'));
    EXPECT_EQ("xy", read_all(b));
    // The buffer is at its end here. Stepping back would make the next read return 'y' again
    // instead of EOF.
    b._ungetc(EOF);  // pushing back the end is a no-op
    EXPECT_EQ(EOF, b._getc());

    FILE* f = file_with("xy");
    MIOFILE m;
    m.init_file(f);
    EXPECT_EQ('x', m._getc());
    m._ungetc('x');
    EXPECT_EQ("xy", read_all(m));
    fclose(f);
}

TEST(MioFile, BufferFgetsReturnsOnlyNewlineTerminatedLines) {
    MIOFILE mio;
    mio.init_buf_read("a\nbc");
    char buf[16];
    ASSERT_NE(nullptr, mio.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("a\n", buf);
    // "bc" has no newline, so buffer mode gives null and the text is lost to line readers. File
    // mode returns such a last line.
    EXPECT_EQ(nullptr, mio.fgets(buf, sizeof(buf)));
    EXPECT_EQ(nullptr, mio.fgets(buf, sizeof(buf)));
}

TEST(MioFile, BufferFgetsCutsALongLineAndSkipsItsRest) {
    MIOFILE mio;
    mio.init_buf_read("abcdef\nnext\n");
    // Room for two characters and the zero. The rest of the line, "cdef" and its newline, is
    // skipped, so the next call starts at "next".
    char buf[3];
    ASSERT_EQ(buf, mio.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("ab", buf);
    char line[16];
    ASSERT_NE(nullptr, mio.fgets(line, sizeof(line)));
    EXPECT_STREQ("next\n", line);
}

TEST(MioFile, FileFgetsIsStdioFgets) {
    FILE* f = file_with("one\ntwo");
    MIOFILE mio;
    mio.init_file(f);
    char buf[16];
    ASSERT_NE(nullptr, mio.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("one\n", buf);
    ASSERT_NE(nullptr, mio.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("two", buf);
    EXPECT_EQ(nullptr, mio.fgets(buf, sizeof(buf)));
    fclose(f);
}

TEST(MioFile, FileModeNeverReadsAheadOfTheConsumer) {
    FILE* f = file_with("<a>rest of line\nsecond\n");
    MIOFILE mio;
    mio.init_file(f);
    // Takes exactly "<a>". Code that shares the FILE can go on from there with plain stdio, and
    // the two may alternate.
    for (int i = 0; i < 3; i++) mio._getc();
    char line[64];
    ASSERT_NE(nullptr, ::fgets(line, sizeof(line), f));
    EXPECT_STREQ("rest of line\n", line);
    EXPECT_EQ('s', mio._getc());
    fclose(f);
}

TEST(MioFile, EofIsTheFileIndicatorOrAlwaysTrue) {
    MIOFILE b;
    b.init_buf_read("not read yet");
    // Buffer mode reports the end even with text left to read, so a loop there has to stop on the
    // EOF from _getc instead.
    EXPECT_TRUE(b.eof());
    MIOFILE w;
    EXPECT_TRUE(w.eof());

    FILE* f = file_with("z");
    MIOFILE m;
    m.init_file(f);
    EXPECT_FALSE(m.eof());
    m._getc();
    // As with stdio, the indicator is set by a read that fails, not by taking the last character.
    EXPECT_FALSE(m.eof());
    EXPECT_EQ(EOF, m._getc());
    EXPECT_TRUE(m.eof());
    fclose(f);
}

TEST(MioFile, BufferWriteAppendsAndCutsAtTheCapacity) {
    char buf[10];
    // The filler makes a missing terminator visible; the empty string below shows that
    // init_buf_write writes one at once.
    memset(buf, 'Z', sizeof(buf));
    MIOFILE mio;
    mio.init_buf_write(buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    mio.printf("%s", "abcd");
    // Nine characters fit beside the zero. "abcd" takes four, so five of the seven digits are kept
    // and the later "more" adds nothing.
    mio.printf("%d", 1234567);
    EXPECT_STREQ("abcd12345", buf);
    mio.printf("more");
    EXPECT_STREQ("abcd12345", buf);
    MIOFILE fresh;
    fresh.init_buf_write(buf, sizeof(buf));
    fresh.printf("%s", "0123456789abc");
    EXPECT_STREQ("012345678", buf);
}

TEST(MioFile, PrintfGoesToTheMemoryFile) {
    MFILE mf;
    MIOFILE mio;
    mio.init_mfile(&mf);
    mio.printf("<x>%d</x>\n", 7);
    mio.printf("<y>%.1f</y>\n", 2.5);
    EXPECT_STREQ("<x>7</x>\n<y>2.5</y>\n", mf.buf);
}

TEST(MioFile, PrintfGoesToTheFile) {
    TEMP_DIR dir;
    std::string path = dir.file("w.txt");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    MIOFILE mio;
    mio.init_file(f);
    EXPECT_EQ(8, mio.printf("<a>%s</a>", "q"));
    // Closing flushes the stdio buffer; before that the file on disk might still be empty.
    fclose(f);
    EXPECT_EQ("<a>q</a>", read_text(path));
}
