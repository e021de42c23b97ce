/*
 * Checks the URL helpers on fixed inputs: splitting a URL into a PARSED_URL, escaping and
 * unescaping text, and turning a master URL into a directory name or its canonical form. The tests
 * share no state and compare with literal results. Several helpers are tried both on a char buffer
 * with a capacity and on a std::string that they change in place, and the buffer tests pin down
 * where the output is cut.
 */
#include "url.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

TEST(ParseUrl, SplitsSchemeUserPasswordHostPortAndPath) {
    PARSED_URL p;
    parse_url("https://u:p@example.org:8080/a/b", p);
    EXPECT_EQ(URL_PROTOCOL_HTTPS, p.protocol);
    EXPECT_STREQ("u", p.user);
    EXPECT_STREQ("p", p.passwd);
    EXPECT_STREQ("example.org", p.host);
    EXPECT_EQ(8080, p.port);
    EXPECT_STREQ("a/b", p.file);
}

TEST(ParseUrl, DefaultsPortsAndEmptyParts) {
    // A URL without a scheme gets URL_PROTOCOL_NONE and port 80, while https defaults to 443. The
    // last row shows that an @ after the first slash belongs to the path and does not start a user
    // name.
    struct {
        const char* url;
        int protocol;
        const char* user;
        const char* host;
        int port;
        const char* file;
    } cases[] = {
        {"example.org", URL_PROTOCOL_NONE, "", "example.org", 80, ""},
        {"http://example.org/", URL_PROTOCOL_HTTP, "", "example.org", 80, ""},
        {"https://example.org/x", URL_PROTOCOL_HTTPS, "", "example.org", 443, "x"},
        {"socks://me@proxy:1080", URL_PROTOCOL_SOCKS, "me", "proxy", 1080, ""},
        {"http://host/path@with-at", URL_PROTOCOL_HTTP, "", "host", 80, "path@with-at"},
    };
    for (const auto& c : cases) {
        PARSED_URL p;
        parse_url(c.url, p);
        EXPECT_EQ(c.protocol, p.protocol) << c.url;
        EXPECT_STREQ(c.user, p.user) << c.url;
        EXPECT_STREQ("", p.passwd) << c.url;
        EXPECT_STREQ(c.host, p.host) << c.url;
        EXPECT_EQ(c.port, p.port) << c.url;
        EXPECT_STREQ(c.file, p.file) << c.url;
    }
}

TEST(ParseUrl, LooksOnlyAtTheFirst255BytesAfterTheScheme) {
    std::string url = "http://" + std::string(300, 'h');
    PARSED_URL p;
    parse_url(url.c_str(), p);
    EXPECT_EQ(255u, strlen(p.host));
}

TEST(EscapeUrl, KeepsLettersAndDigitsAndEncodesEverythingElse) {
    char out[64];
    escape_url("a b", out, sizeof(out));
    EXPECT_STREQ("a%20b", out);
    // The byte 0xE9 is negative where char is signed, so this would catch an escape built from a
    // sign-extended value.
    escape_url("\xe9/Z9", out, sizeof(out));
    EXPECT_STREQ("%E9%2FZ9", out);
    std::string s = "x-y.z";
    escape_url(s);
    EXPECT_EQ("x%2Dy%2Ez", s);
}

TEST(EscapeUrl, StopsBeforeTheCapacityWithoutSplittingAnEscape) {
    char out[8];
    // The filler makes a missing NUL show up in the string comparison.
    memset(out, 'Q', sizeof(out));
    escape_url("abcd efgh", out, sizeof(out));
    EXPECT_STREQ("abcd%20", out);  // 7 bytes and the NUL
    // Two escapes take 6 bytes. A third would need 9 and the NUL, so the output ends early and one
    // byte stays unused.
    escape_url("      ", out, sizeof(out));
    EXPECT_STREQ("%20%20", out);
}

TEST(UnescapeUrl, DecodesEitherCaseAndLeavesBrokenEscapes) {
    char buf[64] = "a%20b%e9%E9%zz%4";
    unescape_url(buf, sizeof(buf));
    EXPECT_STREQ("a b\xe9\xe9%zz%4", buf);
    std::string s = "%41%42c";
    unescape_url(s);
    EXPECT_EQ("ABc", s);
    char small[4] = "%41";
    char longer[16] = "abcdefgh";
    // The capacity counts even when there is nothing to decode: 4 bytes leave three characters and
    // the NUL.
    unescape_url(longer, 4);
    EXPECT_STREQ("abc", longer);
    unescape_url(small, sizeof(small));
    EXPECT_STREQ("A", small);
}

TEST(C2x, TurnsADecimalNumberIntoTwoHexDigits) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"0", "00"}, {"7", "07"}, {"32", "20"}, {"233", "E9"}, {"255", "FF"}};
    for (const auto& c : cases) {
        // The result overwrites the input, for example 233 = 14 * 16 + 9 gives E9.
        char buf[8];
        strcpy(buf, c.in);
        c2x(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
    }
}

TEST(EscapeProjectUrl, NamesADirectoryAfterTheMasterUrl) {
    char out[256];
    escape_url_readable("https://ex-ample.org/a_b/c?d", out);
    EXPECT_STREQ("ex-ample.org_a_b_c_d", out);
    // The trailing slash is dropped and does not become a trailing underscore.
    escape_project_url("http://example.org/project/", out);
    EXPECT_STREQ("example.org_project", out);
    escape_project_url("no-scheme", out);
    EXPECT_STREQ("no-scheme", out);
}

TEST(CanonicalizeMasterUrl, KeepsHttpsCollapsesSlashesAndAddsTheTrailingOne) {
    char buf[256] = "https://example.org//project";
    canonicalize_master_url(buf, sizeof(buf));
    EXPECT_STREQ("https://example.org/project/", buf);
    std::string s = "HTTP://example.org///a//b/";
    canonicalize_master_url(s);
    EXPECT_EQ("http://example.org/a/b/", s);
    std::string bare = "example.org";
    canonicalize_master_url(bare);
    EXPECT_EQ("http://example.org/", bare);
    char small[12] = "http://a.b/";
    // Ten bytes hold nine characters and the NUL, which leaves no room for the closing slash.
    canonicalize_master_url(small, 10);
    EXPECT_STREQ("http://a.", small);
}

TEST(ValidMasterUrl, TableOfCases) {
    // A valid URL needs http or https, a dot inside the host but not at either end, and a slash at
    // the end.
    struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://example.org/", true},      {"https://example.org/p/", true},
        {"ftp://example.org/", false},      {"http://example.org", false},
        {"http://.example.org/", false},    {"http://example./", false},
        {"http://localhost/", false},       {"http://example.org/p", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, valid_master_url(c.url)) << c.url;
}
