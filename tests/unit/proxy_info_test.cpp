/*
 * Checks how proxy settings are reset, read from XML and written back, using in-memory buffers in
 * place of files. Two readers are compared: parse takes the use flags from their own elements,
 * while parse_config derives them from the names that are set. Both start after the opening
 * proxy_info tag, so test bodies leave it out, and both need the closing tag to succeed. Written
 * output is compared as text, and a final round trip feeds it back to the parser.
 */
#include "proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// The parser reads from the caller's text through mf, so both must stay alive until the parse
// returns; only p carries the result out.
int parse_body(const std::string& text, PROXY_INFO& p, bool config = false) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return config ? p.parse_config(xp) : p.parse(xp);
}

std::string written(const PROXY_INFO& p) {
    // Shared by all calls, but the return value is a copy, so text obtained earlier survives the
    // next call.
    static char buf[16384];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    EXPECT_EQ(0, p.write(mf));
    return buf;
}

TEST(ProxyInfo, ClearGivesEmptyNamesAndPort80) {
    PROXY_INFO p;
    // These fields are set to other values first, so that the checks below show clear() resetting
    // them.
    strcpy(p.http_server_name, "x");
    p.use_socks_proxy = true;
    p.autodetect_protocol = 3;
    p.clear();
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_FALSE(p.use_http_auth);
    EXPECT_STREQ("", p.http_server_name);
    EXPECT_EQ(80, p.http_server_port);
    EXPECT_EQ(80, p.socks_server_port);
    EXPECT_EQ(80, p.autodetect_port);
    EXPECT_EQ(0, p.autodetect_protocol);
    EXPECT_STREQ("", p.no_proxy);
}

TEST(ProxyInfo, AServerNameAloneMakesItPresentWithPortZero) {
    PROXY_INFO p;
    ASSERT_EQ(0, parse_body(
                     "<http_server_name>proxy.example.net</http_server_name>\n</proxy_info>\n", p));
    EXPECT_TRUE(p.present);
    // The same body gives different flags in the two readers: here no use_http_proxy element was
    // read, so the flag stays false although a server is named.
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_EQ(0, p.http_server_port) << "parse starts from zero, not from clear()";
    EXPECT_EQ(0, p.socks_server_port);

    PROXY_INFO q;
    ASSERT_EQ(
        0, parse_body("<http_server_name>proxy.example.net</http_server_name>\n</proxy_info>\n", q,
                      true));
    // parse_config needs no flag element; the HTTP server name alone switches the proxy on, and
    // the missing SOCKS and user names leave the other two flags off.
    EXPECT_TRUE(q.use_http_proxy);
    EXPECT_FALSE(q.use_socks_proxy);
    EXPECT_FALSE(q.use_http_auth);

    PROXY_INFO none;
    ASSERT_EQ(0, parse_body("<no_proxy>localhost</no_proxy>\n</proxy_info>\n", none));
    // An exclusion list without a server does not count as proxy settings.
    EXPECT_FALSE(none.present);
}

TEST(ProxyInfo, ParseConfigSetsTheUseFlagsFromTheNames) {
    PROXY_INFO p;
    ASSERT_EQ(
        0,
        parse_body("<socks_server_name>s</socks_server_name>\n<http_user_name>u</http_user_name>\n"
                   "</proxy_info>\n",
                   p, true));
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    // The flags are independent: a user name turns authentication on even though no HTTP server is
    // named.
    EXPECT_TRUE(p.use_http_auth);
}

TEST(ProxyInfo, EveryElementIsReadAndUnknownOnesArePassedOver) {
    PROXY_INFO p;
    // The flags appear both as empty elements and with the value 1, and both forms must read as
    // true.
    ASSERT_EQ(
        0, parse_body("<use_http_proxy/>\n<use_socks_proxy>1</use_socks_proxy>\n<use_http_auth/>\n"
                      "<socks_server_name>socks.example.net</socks_server_name>\n"
                      "<socks_server_port>1080</socks_server_port>\n"
                      "<http_server_name>proxy.example.net</http_server_name>\n"
                      "<http_server_port>3128</http_server_port>\n"
                      "<socks5_user_name>su</socks5_user_name>\n"
                      "<socks5_user_passwd>sp</socks5_user_passwd>\n"
                      "<http_user_name>hu</http_user_name>\n"
                      "<http_user_passwd>h&amp;p</http_user_passwd>\n"
                      "<extra><http_server_port>1</http_server_port></extra>\n"
                      "<no_proxy>a,b</no_proxy>\n</proxy_info>\n",
                      p));
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ("socks.example.net", p.socks_server_name);
    EXPECT_EQ(1080, p.socks_server_port);
    EXPECT_STREQ("proxy.example.net", p.http_server_name);
    // The port is first read as 3128; the element inside the unknown one comes later and
    // overwrites it with 1.
    EXPECT_EQ(1, p.http_server_port) << "the children of an unknown element are seen too";
    EXPECT_STREQ("su", p.socks5_user_name);
    EXPECT_STREQ("sp", p.socks5_user_passwd);
    EXPECT_STREQ("hu", p.http_user_name);
    // The entity is decoded on reading, so h&amp;p is stored as the three characters h&p.
    EXPECT_STREQ("h&p", p.http_user_passwd);
    EXPECT_STREQ("a,b", p.no_proxy);
}

TEST(ProxyInfo, AMissingEndTagIsASyntaxError) {
    PROXY_INFO p;
    // The name itself is well formed; the error comes from reaching the end of the input before
    // the closing proxy_info tag.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_body("<http_server_name>x</http_server_name>\n", p));
    EXPECT_EQ(ERR_XML_SYNTAX, parse_body("<http_server_name>x</http_server_name>\n", p, true));
}

TEST(ProxyInfo, WriteEscapesCredentialsOnlyAndAddsAutodetectWhenNamed) {
    PROXY_INFO p;
    p.use_http_proxy = true;
    // The ampersand must come out unchanged in the server name, while the < and & in the HTTP
    // credentials below must become entities.
    strcpy(p.http_server_name, "proxy&co");
    p.http_server_port = 3128;
    strcpy(p.http_user_name, "a<b");
    strcpy(p.http_user_passwd, "p&w");
    strcpy(p.socks5_user_name, "s");
    strcpy(p.no_proxy, "localhost");
    // Flags that are false are left out entirely, but empty names are written as empty elements.
    // The SOCKS port was never assigned here, so its 80 is the value a new object starts with.
    EXPECT_EQ(
        "<proxy_info>\n"
        "    <use_http_proxy/>\n"
        "    <socks_server_name></socks_server_name>\n"
        "    <socks_server_port>80</socks_server_port>\n"
        "    <http_server_name>proxy&co</http_server_name>\n"
        "    <http_server_port>3128</http_server_port>\n"
        "    <socks5_user_name>s</socks5_user_name>\n"
        "    <socks5_user_passwd></socks5_user_passwd>\n"
        "    <http_user_name>a&lt;b</http_user_name>\n"
        "    <http_user_passwd>p&amp;w</http_user_passwd>\n"
        "    <no_proxy>localhost</no_proxy>\n"
        "</proxy_info>\n",
        written(p));
    // The same object is written again with every flag on and the autodetect fields filled, which
    // adds the elements missing from the first output.
    p.use_socks_proxy = p.use_http_auth = true;
    p.autodetect_protocol = 1;
    strcpy(p.autodetect_server_name, "wpad");
    p.autodetect_port = 8080;
    std::string text = written(p);
    // Position 0 means that the text begins with this block, which fixes the order of the flags as
    // well.
    EXPECT_EQ(
        0u,
        text.find(
            "<proxy_info>\n    <use_http_proxy/>\n    <use_socks_proxy/>\n    <use_http_auth/>\n"));
    // The searched text runs through the closing tag, so the autodetect elements must come last,
    // directly after no_proxy.
    EXPECT_NE(std::string::npos,
              text.find("    <no_proxy>localhost</no_proxy>\n"
                        "    <autodetect_protocol>1</autodetect_protocol>\n"
                        "    <autodetect_server_name>wpad</autodetect_server_name>\n"
                        "    <autodetect_port>8080</autodetect_port>\n"
                        "</proxy_info>\n"))
        << text;
}

TEST(ProxyInfo, WrittenSettingsReadBackEqual) {
    PROXY_INFO a;
    a.use_http_proxy = a.use_socks_proxy = a.use_http_auth = true;
    strcpy(a.http_server_name, "proxy.example.net");
    a.http_server_port = 3128;
    // Markup characters in the credentials make the round trip depend on writing and reading being
    // exact opposites.
    strcpy(a.http_user_name, "user<1>");
    strcpy(a.http_user_passwd, "pa&ss");
    strcpy(a.socks_server_name, "socks.example.net");
    a.socks_server_port = 1080;
    strcpy(a.socks5_user_name, "s user");
    // A byte outside ASCII must pass through unchanged. The escape ends at the p, which is not a
    // hexadecimal digit.
    strcpy(a.socks5_user_passwd, "s\xe9pass");
    strcpy(a.no_proxy, "localhost,.lan");
    std::string text = written(a);
    PROXY_INFO b;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // Consumes the opening tag that write() produced, because parse expects to start inside the
    // element.
    ASSERT_TRUE(xp.parse_start("proxy_info"));
    ASSERT_EQ(0, b.parse(xp));
    // The test never sets this on a, and the output has no element for it; the reader works it out
    // again from the server names.
    EXPECT_TRUE(b.present);
    EXPECT_EQ(a.use_http_proxy, b.use_http_proxy);
    EXPECT_EQ(a.use_socks_proxy, b.use_socks_proxy);
    EXPECT_EQ(a.use_http_auth, b.use_http_auth);
    EXPECT_STREQ(a.http_server_name, b.http_server_name);
    EXPECT_EQ(a.http_server_port, b.http_server_port);
    EXPECT_STREQ(a.http_user_name, b.http_user_name);
    EXPECT_STREQ(a.http_user_passwd, b.http_user_passwd);
    EXPECT_STREQ(a.socks_server_name, b.socks_server_name);
    EXPECT_EQ(a.socks_server_port, b.socks_server_port);
    EXPECT_STREQ(a.socks5_user_name, b.socks5_user_name);
    EXPECT_STREQ(a.socks5_user_passwd, b.socks5_user_passwd);
    EXPECT_STREQ(a.no_proxy, b.no_proxy);
    // Writing the copy again must give identical text, which also covers element order and
    // escaping.
    EXPECT_EQ(text, written(b));
}

}  // namespace
