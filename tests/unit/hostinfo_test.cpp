/*
 * Checks how a HOST_INFO is filled from XML, written out again and cleared, and how its benchmarks
 * travel through a small file of their own. Text goes in through parse_body and comes out through
 * written, both working on memory buffers. The parser expects the opening tag to be consumed
 * already, so tests that read back written text call parse_start first. Most expectations concern
 * the edges: unknown elements, escaped text, a full platform table and input that ends too early.
 */
#include "hostinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// The text begins just after the opening host_info tag and needs the closing one, without which
// parse reports a syntax error.
int parse_body(const std::string& text, HOST_INFO& h, bool benchmarks_only = false) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return h.parse(xp, benchmarks_only);
}

std::string written(const HOST_INFO& h, bool net = true, bool coprocs = true) {
    // Static, as 128 KiB is a lot for the stack. The return value is a copy, so the next call may
    // reuse the buffer.
    static char buf[1 << 17];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    EXPECT_EQ(0, h.write(mf, net, coprocs));
    return buf;
}

// The vendor is inserted as it stands, so it must not contain characters that XML reserves.
std::string platform(const std::string& vendor) {
    return "<opencl_cpu_prop>\n<platform_vendor>" + vendor +
           "</platform_vendor>\n<opencl_cpu_info>\n<name>cpu</name>\n</opencl_cpu_info>\n"
           "</opencl_cpu_prop>\n";
}

// A body without its closing tag, which each test adds after any platforms of its own. Several
// values are there to be changed or refused on reading: negative benchmarks, upper-case features,
// escaped characters, a product_name and an unknown element with a known one inside.
const char* kHost =
    "<timezone>-18000</timezone>\n"
    "<domain_name>desk</domain_name>\n"
    "<ip_addr>192.0.2.5</ip_addr>\n"
    "<host_cpid>0123456789abcdef</host_cpid>\n"
    "<p_ncpus>4</p_ncpus>\n"
    "<p_vendor>AuthenticAMD</p_vendor>\n"
    "<p_model>AMD Ryzen &amp; friends</p_model>\n"
    "<p_features>SSE2 AVX VMX</p_features>\n"
    "<p_fpops>-2.5e9</p_fpops>\n"
    "<p_iops>-7e9</p_iops>\n"
    "<p_membw>3e9</p_membw>\n"
    "<p_calculated>1600000000</p_calculated>\n"
    "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
    "<m_nbytes>8e9</m_nbytes>\n"
    "<m_cache>524288</m_cache>\n"
    "<m_swap>2e9</m_swap>\n"
    "<d_total>1e12</d_total>\n"
    "<d_free>4e11</d_free>\n"
    "<os_name>Linux</os_name>\n"
    "<os_version>6.1 &lt;custom&gt;</os_version>\n"
    "<product_name>not read</product_name>\n"
    "<virtualbox_version>7.0.14</virtualbox_version>\n"
    "<accelerators><p_ncpus>99</p_ncpus></accelerators>\n"
    "<p_ncpus>4</p_ncpus>\n"
    "<coprocs><coproc_cuda><count>1</count><name>GTX</name></coproc_cuda></coprocs>\n";

TEST(HostInfo, StartsEmpty) {
    HOST_INFO h;
    EXPECT_EQ(0, h.timezone);
    EXPECT_EQ(0, h.p_ncpus);
    EXPECT_STREQ("", h.p_vendor);
    EXPECT_DOUBLE_EQ(0, h.p_fpops);
    EXPECT_EQ(0, h.num_opencl_cpu_platforms);
    // Even with no device found the count is 1, not 0.
    EXPECT_EQ(1, h.coprocs.n_rsc);
    EXPECT_STREQ("", h.opencl_cpu_prop[3].platform_vendor);
}

TEST(HostInfo, EveryElementIsRead) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_body(std::string(kHost) + "</host_info>\n", h));
    EXPECT_EQ(-18000, h.timezone);
    EXPECT_STREQ("desk", h.domain_name);
    EXPECT_STREQ("192.0.2.5", h.ip_addr);
    EXPECT_STREQ("0123456789abcdef", h.host_cpid);
    // p_ncpus is met three times: 4, then 99 inside the unknown accelerators element, then 4
    // again. The last one wins, which is why kHost repeats it.
    EXPECT_EQ(4, h.p_ncpus) << "an unknown element's children pass through the loop";
    EXPECT_STREQ("AuthenticAMD", h.p_vendor);
    EXPECT_STREQ("AMD Ryzen & friends", h.p_model);
    // The features were given in upper case and are stored in lower case.
    EXPECT_STREQ("sse2 avx vmx", h.p_features);
    // The sign is dropped: -2.5e9 in the text becomes 2.5e9.
    EXPECT_DOUBLE_EQ(2.5e9, h.p_fpops);
    EXPECT_DOUBLE_EQ(7e9, h.p_iops);
    EXPECT_DOUBLE_EQ(3e9, h.p_membw);
    EXPECT_DOUBLE_EQ(1.6e9, h.p_calculated);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(8e9, h.m_nbytes);
    EXPECT_DOUBLE_EQ(524288, h.m_cache);
    EXPECT_DOUBLE_EQ(2e9, h.m_swap);
    EXPECT_DOUBLE_EQ(1e12, h.d_total);
    EXPECT_DOUBLE_EQ(4e11, h.d_free);
    EXPECT_STREQ("Linux", h.os_name);
    EXPECT_STREQ("6.1 <custom>", h.os_version);
    EXPECT_STREQ("", h.product_name) << "written only";
    EXPECT_STREQ("7.0.14", h.virtualbox_version);
    EXPECT_TRUE(h.coprocs.have_nvidia());
    EXPECT_STREQ("GTX", h.coprocs.nvidia.name);
}

// The host's identifier is kept along with the benchmarks, while the system name and processor
// count are skipped although they are well formed.
TEST(HostInfo, BenchmarksOnlyTakesTheBenchmarks) {
    HOST_INFO h;
    ASSERT_EQ(
        0, parse_body(
               "<p_fpops>2e9</p_fpops>\n<os_name>Linux</os_name>\n<p_calculated>5</p_calculated>\n"
               "<host_cpid>abc</host_cpid>\n<p_ncpus>8</p_ncpus>\n</host_info>\n",
               h, true));
    EXPECT_DOUBLE_EQ(2e9, h.p_fpops);
    EXPECT_DOUBLE_EQ(5, h.p_calculated);
    EXPECT_STREQ("abc", h.host_cpid);
    EXPECT_STREQ("", h.os_name);
    EXPECT_EQ(0, h.p_ncpus);
}

TEST(HostInfo, OpenclCpuPlatformsAreCountedAndAFifthIsDropped) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_body(platform("one") + platform("two") + "</host_info>\n", h));
    EXPECT_EQ(2, h.num_opencl_cpu_platforms);

    HOST_INFO five;
    std::string text;
    for (const char* v : {"p1", "p2", "p3", "p4", "p5"}) text += platform(v);
    // Comes after the fifth platform, to show that parsing goes on correctly once the table of
    // four is full.
    text += "<p_ncpus>12</p_ncpus>\n</host_info>\n";
    ASSERT_EQ(0, parse_body(text, five));
    EXPECT_EQ(4, five.num_opencl_cpu_platforms);
    EXPECT_STREQ("p4", five.opencl_cpu_prop[3].platform_vendor);
    EXPECT_EQ(12, five.p_ncpus) << "the fifth element is consumed whole";
    std::string out = written(five);
    EXPECT_EQ(std::string::npos, out.find("p5"));
    EXPECT_NE(std::string::npos, out.find("<platform_vendor>p4</platform_vendor>"));

    HOST_INFO bad;
    // The platform without a vendor takes no place, so the next good one lands at index 0.
    ASSERT_EQ(
        0, parse_body("<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>\n" +
                          platform("good") + "</host_info>\n",
                      bad));
    EXPECT_EQ(1, bad.num_opencl_cpu_platforms) << "a platform without vendor does not count";
    EXPECT_STREQ("good", bad.opencl_cpu_prop[0].platform_vendor);
}

TEST(HostInfo, APrematureEndIsASyntaxError) {
    HOST_INFO h;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_body("<p_ncpus>2</p_ncpus>\n", h));
    // What was read before the error stays in the object; a caller that gets an error has a partly
    // filled description.
    EXPECT_EQ(2, h.p_ncpus);
}

// The platform count goes to 0 but the entries behind it keep their contents, so only the count
// tells how many are valid. The coprocessors are untouched.
TEST(HostInfo, ClearHostInfoLeavesTheDevices) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_body(std::string(kHost) + platform("v") + "</host_info>\n", h));
    h.clear_host_info();
    EXPECT_EQ(0, h.timezone);
    EXPECT_STREQ("", h.p_features);
    EXPECT_DOUBLE_EQ(0, h.d_free);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    EXPECT_EQ(0, h.num_opencl_cpu_platforms);
    EXPECT_TRUE(h.coprocs.have_nvidia());
    EXPECT_STREQ("v", h.opencl_cpu_prop[0].platform_vendor);
}

TEST(HostInfo, WriteLayoutEscapesTheDescriptiveTexts) {
    HOST_INFO h;
    h.timezone = 3600;
    strcpy(h.domain_name, "d&d");
    strcpy(h.ip_addr, "192.0.2.1");
    strcpy(h.host_cpid, "cpid");
    h.p_ncpus = 2;
    strcpy(h.p_vendor, "V&V");
    strcpy(h.p_model, "M<1>");
    strcpy(h.p_features, "sse2");
    h.p_fpops = 1.5;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6 & up");
    // The domain name keeps its bare &, while vendor, model and system version are escaped. Only &
    // and < are replaced; > stays. Product name, MAC address and VirtualBox version are empty
    // here, and their elements are left out.
    const std::string expected =
        "<host_info>\n"
        "    <timezone>3600</timezone>\n"
        "    <domain_name>d&d</domain_name>\n"
        "    <ip_addr>192.0.2.1</ip_addr>\n"
        "    <host_cpid>cpid</host_cpid>\n"
        "    <p_ncpus>2</p_ncpus>\n"
        "    <p_vendor>V&amp;V</p_vendor>\n"
        "    <p_model>M&lt;1></p_model>\n"
        "    <p_features>sse2</p_features>\n"
        "    <p_fpops>1.500000</p_fpops>\n"
        "    <p_iops>0.000000</p_iops>\n"
        "    <p_membw>0.000000</p_membw>\n"
        "    <p_calculated>0.000000</p_calculated>\n"
        "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
        "    <m_nbytes>0.000000</m_nbytes>\n"
        "    <m_cache>0.000000</m_cache>\n"
        "    <m_swap>0.000000</m_swap>\n"
        "    <d_total>0.000000</d_total>\n"
        "    <d_free>0.000000</d_free>\n"
        "    <os_name>Linux</os_name>\n"
        "    <os_version>6 &amp; up</os_version>\n";
    EXPECT_EQ(expected + "    <coprocs>\n    </coprocs>\n</host_info>\n", written(h));
    // The first flag drops the network elements, the second the coprocessors.
    std::string no_net = written(h, false, false);
    EXPECT_EQ(std::string::npos, no_net.find("domain_name"));
    EXPECT_EQ(std::string::npos, no_net.find("coprocs"));

    strcpy(h.product_name, "Box & Co");
    strcpy(h.mac_address, "00:11:22:33:44:55");
    strcpy(h.virtualbox_version, "7.0<beta>");
    // The three optional elements follow the system version, so the expected text above can be
    // reused as the beginning.
    EXPECT_EQ(expected +
                  "    <product_name>Box &amp; Co</product_name>\n"
                  "    <mac_address>00:11:22:33:44:55</mac_address>\n"
                  "    <virtualbox_version>7.0&lt;beta></virtualbox_version>\n"
                  "</host_info>\n",
              written(h, true, false));
}

TEST(HostInfo, ALongTextThatGrowsWhenEscapedIsCutSoThatItStillReadsBack) {
    HOST_INFO h;
    // Each "a&b " grows from 4 to 8 characters when & becomes &amp;, so 1000 characters would need
    // 2000.
    std::string features;
    while (features.size() < 1000) features += "a&b ";
    features.resize(1000);
    strcpy(h.p_features, features.c_str());
    std::string text = written(h);
    HOST_INFO back;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("host_info"));
    ASSERT_EQ(0, back.parse(xp));
    std::string got = back.p_features;
    // The text has to be shortened, not dropped. Being an exact beginning of the original also
    // shows that the cut does not fall inside an escape and leave a broken one.
    EXPECT_GT(got.size(), 500u);
    EXPECT_EQ(features.substr(0, got.size()), got);
}

// The first object comes from parsing, so its features are already in lower case and its
// benchmarks positive; the second trip must change nothing more.
TEST(HostInfo, WrittenDescriptionReadsBackEqual) {
    HOST_INFO a;
    ASSERT_EQ(
        0, parse_body(std::string(kHost) + platform("v1") + platform("v2") + "</host_info>\n", a));
    std::string text = written(a);
    HOST_INFO b;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("host_info"));
    ASSERT_EQ(0, b.parse(xp));
    EXPECT_EQ(a.timezone, b.timezone);
    EXPECT_STREQ(a.domain_name, b.domain_name);
    EXPECT_STREQ(a.ip_addr, b.ip_addr);
    EXPECT_STREQ(a.host_cpid, b.host_cpid);
    EXPECT_EQ(a.p_ncpus, b.p_ncpus);
    EXPECT_STREQ(a.p_vendor, b.p_vendor);
    EXPECT_STREQ(a.p_model, b.p_model);
    EXPECT_STREQ(a.p_features, b.p_features);
    EXPECT_DOUBLE_EQ(a.p_fpops, b.p_fpops);
    EXPECT_DOUBLE_EQ(a.p_iops, b.p_iops);
    EXPECT_DOUBLE_EQ(a.p_membw, b.p_membw);
    EXPECT_DOUBLE_EQ(a.p_calculated, b.p_calculated);
    EXPECT_EQ(a.p_vm_extensions_disabled, b.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(a.m_nbytes, b.m_nbytes);
    EXPECT_DOUBLE_EQ(a.m_cache, b.m_cache);
    EXPECT_DOUBLE_EQ(a.m_swap, b.m_swap);
    EXPECT_DOUBLE_EQ(a.d_total, b.d_total);
    EXPECT_DOUBLE_EQ(a.d_free, b.d_free);
    EXPECT_STREQ(a.os_name, b.os_name);
    EXPECT_STREQ(a.os_version, b.os_version);
    EXPECT_STREQ(a.virtualbox_version, b.virtualbox_version);
    EXPECT_EQ(a.num_opencl_cpu_platforms, b.num_opencl_cpu_platforms);
    EXPECT_STREQ("v2", b.opencl_cpu_prop[1].platform_vendor);
    EXPECT_EQ(a.coprocs.n_rsc, b.coprocs.n_rsc);
    EXPECT_STREQ(a.coprocs.nvidia.name, b.coprocs.nvidia.name);
    // Comparing the two texts also covers written fields that have no comparison of their own
    // above.
    EXPECT_EQ(text, written(b));
}

TEST(HostInfo, CpuBenchmarkFile) {
    HOST_INFO a;
    a.p_fpops = 3e9;
    a.p_iops = 7.25e9;
    a.p_membw = 1e9;
    a.p_calculated = 1.6e9;
    a.m_cache = 65536;
    FILE* f = tmpfile();
    ASSERT_EQ(0, a.write_cpu_benchmarks(f));
    // The stream was just written to, and C requires a repositioning before it is read.
    rewind(f);
    char buf[1024];
    // One byte is kept back for the terminator set on the next line.
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    buf[n] = 0;
    EXPECT_STREQ(
        "<cpu_benchmarks>\n"
        "    <p_fpops>3000000000.000000</p_fpops>\n"
        "    <p_iops>7250000000.000000</p_iops>\n"
        "    <p_membw>1000000000.000000</p_membw>\n"
        "    <p_calculated>1600000000.000000</p_calculated>\n"
        "    <m_cache>65536.000000</m_cache>\n"
        "</cpu_benchmarks>\n",
        buf);
    rewind(f);
    HOST_INFO b;
    EXPECT_EQ(0, b.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_DOUBLE_EQ(3e9, b.p_fpops);
    EXPECT_DOUBLE_EQ(7.25e9, b.p_iops);
    EXPECT_DOUBLE_EQ(1e9, b.p_membw);
    EXPECT_DOUBLE_EQ(1.6e9, b.p_calculated);
    EXPECT_DOUBLE_EQ(65536, b.m_cache);
}

// The first line is skipped whatever it holds, here a valid p_iops. A number that is infinite or
// overflows a double, such as 1e999, is refused, and reading stops at the closing tag, so the
// m_cache after it is not seen.
TEST(HostInfo, CpuBenchmarkFileSkipsTheFirstLineBadNumbersAndWhatFollowsTheEnd) {
    FILE* f = tmpfile();
    fputs(
        "    <p_iops>1</p_iops>\n"
        "<cpu_benchmarks>\n"
        "    <p_fpops>inf</p_fpops>\n"
        "    <p_membw>1e999</p_membw>\n"
        "    <p_calculated>42</p_calculated>\n"
        "</cpu_benchmarks>\n"
        "    <m_cache>9</m_cache>\n",
        f);
    rewind(f);
    HOST_INFO h;
    // Values other than 0, to tell a field left alone from one that a refused number has reset.
    h.p_fpops = 5;
    h.p_membw = 6;
    EXPECT_EQ(0, h.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_DOUBLE_EQ(0, h.p_iops) << "the first line is not read";
    EXPECT_DOUBLE_EQ(5, h.p_fpops);
    EXPECT_DOUBLE_EQ(6, h.p_membw);
    EXPECT_DOUBLE_EQ(42, h.p_calculated);
    EXPECT_DOUBLE_EQ(0, h.m_cache);
}

}  // namespace
