/*
 * Feeds XML texts to OPENCL_DEVICE_PROP and OPENCL_CPU_PROP and checks the fields read, the
 * numbers derived from the version texts, the XML written back and the description lines. Reading
 * and writing go through a MIOFILE on memory, wrapped by parse_device and print. A parser must
 * already stand on the opening element when parse is called, so next_tag comes first; parse then
 * reads up to the end tag. Round trips parse the written text into a second record and compare
 * both with expect_same_device.
 */
#include "opencl_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Several values test a rule. vendor_id is 2^32 + 2, which leaves 2 in 32 bits. double_fp_config
// is 2^64 - 1, the largest unsigned 64-bit number. The platform text says 3.0 and the device text
// 1.1, so the derived version shows which of them is used. unknown_detail belongs to no field and
// must not make the parse fail.
const char* kDevice =
    "<coproc_opencl>\n"
    "   <name>GeForce GTX 1080</name>\n"
    "   <vendor>NVIDIA Corporation</vendor>\n"
    "   <vendor_id>4294967298</vendor_id>\n"
    "   <available>1</available>\n"
    "   <half_fp_config>1</half_fp_config>\n"
    "   <single_fp_config>191</single_fp_config>\n"
    "   <double_fp_config>18446744073709551615</double_fp_config>\n"
    "   <endian_little>1</endian_little>\n"
    "   <execution_capabilities>3</execution_capabilities>\n"
    "   <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
    "   <global_mem_size>8589934592</global_mem_size>\n"
    "   <local_mem_size>49152</local_mem_size>\n"
    "   <max_clock_frequency>1733</max_clock_frequency>\n"
    "   <max_compute_units>20</max_compute_units>\n"
    "   <opencl_platform_version>OpenCL 3.0 CUDA 11.4.48</opencl_platform_version>\n"
    "   <opencl_device_version>OpenCL 1.1 (346.47)</opencl_device_version>\n"
    "   <opencl_driver_version>346.47</opencl_driver_version>\n"
    "   <is_used>2</is_used>\n"
    "   <device_num>1</device_num>\n"
    "   <peak_flops>8.5e12</peak_flops>\n"
    "   <opencl_available_ram>8000000000</opencl_available_ram>\n"
    "   <opencl_device_index>3</opencl_device_index>\n"
    "   <unknown_detail>7</unknown_detail>\n"
    "</coproc_opencl>\n";

// Returns -1 when the text has no first item, otherwise the result of parse. The name of the
// opening element is not checked here; end is the name of the closing tag, slash included, and
// must fit the element in the text.
int parse_device(const std::string& text, OPENCL_DEVICE_PROP& p,
                 const char* end = "/coproc_opencl") {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (xp.next_tag()) return -1;
    return p.parse(xp, end);
}

// Text fields are compared as texts: bytes after the terminator mean nothing.
void expect_same_device(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b) {
    // These are EXPECT checks, not ASSERT, so one run reports each field that differs.
    EXPECT_STREQ(a.name, b.name);
    EXPECT_STREQ(a.vendor, b.vendor);
    EXPECT_EQ(a.vendor_id, b.vendor_id);
    EXPECT_EQ(a.available, b.available);
    EXPECT_EQ(a.half_fp_config, b.half_fp_config);
    EXPECT_EQ(a.single_fp_config, b.single_fp_config);
    EXPECT_EQ(a.double_fp_config, b.double_fp_config);
    EXPECT_EQ(a.endian_little, b.endian_little);
    EXPECT_EQ(a.execution_capabilities, b.execution_capabilities);
    EXPECT_STREQ(a.extensions, b.extensions);
    EXPECT_EQ(a.global_mem_size, b.global_mem_size);
    EXPECT_EQ(a.local_mem_size, b.local_mem_size);
    EXPECT_EQ(a.max_clock_frequency, b.max_clock_frequency);
    EXPECT_EQ(a.max_compute_units, b.max_compute_units);
    EXPECT_STREQ(a.opencl_platform_version, b.opencl_platform_version);
    EXPECT_STREQ(a.opencl_device_version, b.opencl_device_version);
    EXPECT_EQ(a.device_version_int, b.device_version_int);
    EXPECT_EQ(a.opencl_driver_revision, b.opencl_driver_revision);
    EXPECT_STREQ(a.opencl_driver_version, b.opencl_driver_version);
    EXPECT_EQ(a.device_num, b.device_num);
    EXPECT_DOUBLE_EQ(a.peak_flops, b.peak_flops);
    EXPECT_EQ(a.is_used, b.is_used);
    EXPECT_DOUBLE_EQ(a.opencl_available_ram, b.opencl_available_ram);
    EXPECT_EQ(a.opencl_device_index, b.opencl_device_index);
}

// Calls f with a MIOFILE that writes into memory and returns the text. The buffer is static and
// shared by the calls of one instantiation; converting it to std::string on return makes a copy,
// which a later call cannot change. The output has to fit into 32768 bytes, terminator included.
template <class F>
std::string print(F f) {
    static char buf[1 << 15];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    f(mf);
    return buf;
}

TEST(OpenclDeviceProp, EveryElementIsReadAndTheVersionsComputed) {
    OPENCL_DEVICE_PROP p;
    ASSERT_EQ(0, parse_device(kDevice, p));
    EXPECT_STREQ("GeForce GTX 1080", p.name);
    EXPECT_STREQ("NVIDIA Corporation", p.vendor);
    EXPECT_EQ(2u, p.vendor_id) << "read as 64 bits, kept in 32";
    EXPECT_EQ(1u, p.available);
    EXPECT_EQ(1u, p.half_fp_config);
    EXPECT_EQ(191u, p.single_fp_config);
    EXPECT_EQ(18446744073709551615ull, p.double_fp_config);
    EXPECT_EQ(1u, p.endian_little);
    EXPECT_EQ(3u, p.execution_capabilities);
    EXPECT_STREQ("cl_khr_fp64 cl_khr_icd", p.extensions);
    EXPECT_EQ(8589934592ull, p.global_mem_size);
    EXPECT_EQ(49152u, p.local_mem_size);
    EXPECT_EQ(1733u, p.max_clock_frequency);
    EXPECT_EQ(20u, p.max_compute_units);
    EXPECT_STREQ("OpenCL 3.0 CUDA 11.4.48", p.opencl_platform_version);
    EXPECT_STREQ("OpenCL 1.1 (346.47)", p.opencl_device_version);
    EXPECT_STREQ("346.47", p.opencl_driver_version);
    EXPECT_EQ(2, p.is_used);
    EXPECT_EQ(1, p.device_num);
    EXPECT_DOUBLE_EQ(8.5e12, p.peak_flops);
    EXPECT_DOUBLE_EQ(8e9, p.opencl_available_ram);
    EXPECT_EQ(3, p.opencl_device_index);
    // Major times 100 plus minor: "OpenCL 1.1" gives 1 * 100 + 1. The 3.0 of the platform text
    // would have given 300.
    EXPECT_EQ(101, p.device_version_int);
    // The number in the parentheses of the device version, times 100: 346.47 gives 34647.
    EXPECT_EQ(34647, p.opencl_driver_revision);
}

// parse sets the fields whose elements occur and leaves the others, so whoever reuses a record for
// another device must clear it first.
TEST(OpenclDeviceProp, TheRecordIsNotClearedBeforeReading) {
    OPENCL_DEVICE_PROP p;
    strcpy(p.name, "kept");
    p.device_version_int = 250;
    ASSERT_EQ(0, parse_device("<coproc_opencl><vendor>v</vendor></coproc_opencl>", p));
    EXPECT_STREQ("kept", p.name);
    EXPECT_STREQ("v", p.vendor);
    EXPECT_EQ(250, p.device_version_int) << "no version text: the number stays";
    EXPECT_EQ(0, p.opencl_driver_revision);
}

TEST(OpenclDeviceProp, EndOfInputIsASyntaxError) {
    OPENCL_DEVICE_PROP p;
    // The text stops after the name, without the /opencl_cpu_info that parse waits for.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_device("<opencl_cpu_info><name>x</name>", p, "/opencl_cpu_info"));
}

TEST(OpenclDeviceProp, VersionNumbers) {
    struct CASE {
        const char* version;
        int result;
        int version_int;
        int revision;
    };
    // The version is major * 100 + minor, so 1.2 gives 102. The revision is the number in the last
    // parentheses times 100: "(Build 57) (2.5)" gives 250, and empty parentheses give 0. The last
    // two texts give no version, and their field keeps its old value.
    const CASE cases[] = {
        {"OpenCL 1.1 (346.47)", 0, 101, 34647},
        {"OpenCL 2.0 AMD-APP (1800.11)", 0, 200, 180011},
        {"OpenCL 1.2 (Build 57) (2.5)", 0, 102, 250},
        {"OpenCL 3.0 CUDA", 0, 300, 0},
        {"OpenCL 1.2 ()", 0, 102, 0},
        {"(12.5) at the start", ERR_NOT_FOUND, -7, 0},
        {"FooCL 1.2", ERR_NOT_FOUND, -7, 0},
    };
    for (const CASE& c : cases) {
        OPENCL_DEVICE_PROP p;
        // No case can produce -7, so finding it afterwards proves that a failed call left the
        // field alone.
        p.device_version_int = -7;
        strcpy(p.opencl_device_version, c.version);
        EXPECT_EQ(c.result, p.get_device_version_int()) << c.version;
        EXPECT_EQ(c.version_int, p.device_version_int) << c.version;
        EXPECT_EQ(c.revision, p.get_opencl_driver_revision()) << c.version;
        // The revision is returned and stored alike. Unlike the version it has no error code: 0
        // also means that no number was found.
        EXPECT_EQ(c.revision, p.opencl_driver_revision) << c.version;
    }
}

TEST(OpenclDeviceProp, WriteXmlLayoutWithAndWithoutUsage) {
    OPENCL_DEVICE_PROP p;
    ASSERT_EQ(0, parse_device(kDevice, p));
    p.available = 7;  // written as 0 or 1
    // With false the elements from is_used to opencl_device_index are left out. vendor_id is
    // written as 2, the value kept in 32 bits, and unknown_detail is gone because the record has
    // no place for it.
    std::string text = print([&](MIOFILE& mf) { p.write_xml(mf, "coproc_opencl", false); });
    EXPECT_EQ(
        "   <coproc_opencl>\n"
        "      <name>GeForce GTX 1080</name>\n"
        "      <vendor>NVIDIA Corporation</vendor>\n"
        "      <vendor_id>2</vendor_id>\n"
        "      <available>1</available>\n"
        "      <half_fp_config>1</half_fp_config>\n"
        "      <single_fp_config>191</single_fp_config>\n"
        "      <double_fp_config>18446744073709551615</double_fp_config>\n"
        "      <endian_little>1</endian_little>\n"
        "      <execution_capabilities>3</execution_capabilities>\n"
        "      <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
        "      <global_mem_size>8589934592</global_mem_size>\n"
        "      <local_mem_size>49152</local_mem_size>\n"
        "      <max_clock_frequency>1733</max_clock_frequency>\n"
        "      <max_compute_units>20</max_compute_units>\n"
        "      <opencl_platform_version>OpenCL 3.0 CUDA 11.4.48</opencl_platform_version>\n"
        "      <opencl_device_version>OpenCL 1.1 (346.47)</opencl_device_version>\n"
        "      <opencl_driver_version>346.47</opencl_driver_version>\n"
        "   </coproc_opencl>\n",
        text);
    std::string usage = print([&](MIOFILE& mf) { p.write_xml(mf, "opencl_cpu_info", true); });
    EXPECT_EQ(0u, usage.find("   <opencl_cpu_info>\n"));
    // The usage elements must stand directly between the driver version and the end tag.
    // Floating-point values are written with six decimals and no exponent, so 8.5e12 becomes
    // 8500000000000.000000.
    EXPECT_NE(std::string::npos,
              usage.find("      <opencl_driver_version>346.47</opencl_driver_version>\n"
                         "      <is_used>2</is_used>\n"
                         "      <device_num>1</device_num>\n"
                         "      <peak_flops>8500000000000.000000</peak_flops>\n"
                         "      <opencl_available_ram>8000000000.000000</opencl_available_ram>\n"
                         "      <opencl_device_index>3</opencl_device_index>\n"
                         "   </opencl_cpu_info>\n"))
        << usage;
}

TEST(OpenclDeviceProp, WrittenWithUsageReadsBackEqual) {
    OPENCL_DEVICE_PROP a;
    ASSERT_EQ(0, parse_device(kDevice, a));
    // Usage must be written here; without it b would miss the usage values that a took from
    // kDevice. The two derived numbers are not in the XML: b computes them again from the device
    // version text.
    std::string text = print([&](MIOFILE& mf) { a.write_xml(mf, "coproc_opencl", true); });
    OPENCL_DEVICE_PROP b;
    ASSERT_EQ(0, parse_device(text, b));
    expect_same_device(a, b);
}

TEST(OpenclDeviceProp, DescriptionFramesByUse) {
    OPENCL_DEVICE_PROP p;
    strcpy(p.name, "Tahiti");
    strcpy(p.opencl_driver_version, "1800.11");
    // The blank at the end of this text does not appear in the description, where a comma follows
    // the parenthesis directly.
    strcpy(p.opencl_device_version, "OpenCL 1.2 AMD-APP (1800.11) ");
    // Sizes are shown in units of 2^20 bytes, so 3 * 2^30 gives 3072MB and 2 * 2^30 gives 2048MB.
    // The peak is divided by 10^9: 4.1e12 gives 4100 GFLOPS.
    p.global_mem_size = 3ull << 30;
    p.opencl_available_ram = 2.0 * (1 << 30);
    p.peak_flops = 4.1e12;
    p.device_num = 0;
    char buf[512];
    // is_used selects the words after the device number: 2 adds none, 0 adds "(ignored by config)"
    // and 1 adds "(not used)".
    p.is_used = 2;
    p.description(buf, sizeof(buf), "ATI");
    EXPECT_STREQ(
        "OpenCL: ATI 0: Tahiti (driver version 1800.11, device version OpenCL 1.2 AMD-APP "
        "(1800.11), 3072MB, 2048MB available, 4100 GFLOPS peak)",
        buf);
    p.is_used = 0;
    p.description(buf, sizeof(buf), "ATI");
    // Compares the first 43 characters, up to the opening parenthesis, because the rest does not
    // depend on is_used.
    EXPECT_EQ(0, strncmp(buf, "OpenCL: ATI 0 (ignored by config): Tahiti (", 43)) << buf;
    p.is_used = 1;
    p.description(buf, sizeof(buf), "ATI");
    EXPECT_EQ(0, strncmp(buf, "OpenCL: ATI 0 (not used): Tahiti (", 34)) << buf;

    // Fills the name to its last usable byte, so that the text behind the frame exceeds its own
    // limit although buf has room left.
    memset(p.name, 'n', sizeof(p.name) - 1);
    p.name[sizeof(p.name) - 1] = 0;
    p.is_used = 2;
    p.description(buf, sizeof(buf), "ATI");
    // The frame has 15 characters and is not part of the cut, which makes 15 + 255 = 270 in all.
    EXPECT_EQ(strlen("OpenCL: ATI 0: ") + 255, strlen(buf)) << "the device text is cut to 255";
    char small[20];
    p.description(small, sizeof(small), "ATI");
    // The caller's size limits the whole line: 15 characters of frame, four of the name and the
    // terminator make 20.
    EXPECT_STREQ("OpenCL: ATI 0: nnnn", small);
}

// One record and one parser serve several documents in turn. Calling init_buf_read on mf again
// gives the parser a new text, and next_tag must then step onto the new opening element before
// parse.
TEST(OpenclCpuProp, ReadsAPlatformAndRefusesOneWithoutVendor) {
    const std::string good =
        "<opencl_cpu_prop>\n   <platform_vendor>Intel(R) Corporation</platform_vendor>\n"
        "   <opencl_cpu_info>\n      <name>i7</name>\n"
        "      <opencl_device_version>OpenCL 1.2 (Build 57)</opencl_device_version>\n"
        "      <opencl_driver_version>1.2.0.57</opencl_driver_version>\n"
        "   </opencl_cpu_info>\n</opencl_cpu_prop>\n";
    OPENCL_CPU_PROP p;
    MIOFILE mf;
    mf.init_buf_read(good.c_str());
    XML_PARSER xp(&mf);
    ASSERT_FALSE(xp.next_tag());
    ASSERT_EQ(0, p.parse(xp));
    EXPECT_STREQ("Intel(R) Corporation", p.platform_vendor);
    EXPECT_STREQ("i7", p.opencl_prop.name);
    EXPECT_EQ(102, p.opencl_prop.device_version_int);
    // The parentheses hold "Build 57", which does not begin with a number, so the revision is 0
    // while the version is still 102.
    EXPECT_EQ(0, p.opencl_prop.opencl_driver_revision) << "the last parenthesis holds no number";

    std::string text = print([&](MIOFILE& out) { p.write_xml(out); });
    EXPECT_EQ(
        0u,
        text.find("<opencl_cpu_prop>\n   <platform_vendor>Intel(R) Corporation</platform_vendor>\n"
                  "   <opencl_cpu_info>\n      <name>i7</name>\n"));
    EXPECT_NE(std::string::npos, text.find("   </opencl_cpu_info>\n</opencl_cpu_prop>\n"));
    // The platform record writes its device without the usage elements. Comparing p and q still
    // works, since neither document gave values for them.
    EXPECT_EQ(std::string::npos, text.find("is_used"));
    OPENCL_CPU_PROP q;
    mf.init_buf_read(text.c_str());
    ASSERT_FALSE(xp.next_tag());
    ASSERT_EQ(0, q.parse(xp));
    EXPECT_STREQ(p.platform_vendor, q.platform_vendor);
    expect_same_device(p.opencl_prop, q.opencl_prop);

    char buf[512];
    // As with the device description, the blank at the end is missing from the line.
    strcpy(p.opencl_prop.opencl_device_version, "OpenCL 1.2 (Build 57) ");
    p.description(buf, sizeof(buf));
    EXPECT_STREQ(
        "OpenCL CPU: i7 (OpenCL driver vendor: Intel(R) Corporation, driver version 1.2.0.57, "
        "device version OpenCL 1.2 (Build 57))",
        buf);

    // This document is complete but has no platform_vendor, which parse treats as a syntax error.
    mf.init_buf_read(
        "<opencl_cpu_prop><opencl_cpu_info><name>x</name></opencl_cpu_info></opencl_cpu_prop>");
    ASSERT_FALSE(xp.next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, p.parse(xp));
    // p still held the vendor of the first document, so an empty text shows that this parse
    // removed it. A device record, in contrast, keeps its old values.
    EXPECT_STREQ("", p.platform_vendor) << "the record is cleared first";
    // Here the vendor is present, but the input ends inside the nested device.
    mf.init_buf_read(
        "<opencl_cpu_prop><platform_vendor>v</platform_vendor><opencl_cpu_info><name>x</name>");
    ASSERT_FALSE(xp.next_tag());
    EXPECT_EQ(ERR_XML_SYNTAX, p.parse(xp));
}

}  // namespace

// Numbers in the client's version texts that the derived fields cannot hold.
TEST(OpenclDeviceProp, VersionNumbersOutOfRangeAreNotWrapped) {
    // The largest int is 2147483647. The version 21474836.47 gives 21474836 * 100 + 47, exactly
    // that limit, and .48 is one too many, so it counts as not found. The revision is limited
    // instead: 1e30 gives the largest int, -1e30 the smallest, and nan gives 0.
    struct {
        const char* text;
        int version;   // -1: not found, the field keeps 7
        int revision;
    } cases[] = {
        {"OpenCL 21474836.47 (1.5)", 2147483647, 150},
        {"OpenCL 21474836.48", -1, 0},
        {"OpenCL 2147483647.2147483647 (1e30)", -1, 2147483647},
        {"OpenCL 1.2 (-1e30)", 102, -2147483647 - 1},
        {"OpenCL 1.2 (nan)", 102, 0},
    };
    for (auto& c : cases) {
        OPENCL_DEVICE_PROP p;
        p.device_version_int = 7;
        snprintf(p.opencl_device_version, sizeof(p.opencl_device_version), "%s", c.text);
        // A negative version in the table stands for failure: the call must return ERR_NOT_FOUND
        // and the 7 set above must survive.
        EXPECT_EQ(c.version < 0 ? ERR_NOT_FOUND : 0, p.get_device_version_int()) << c.text;
        EXPECT_EQ(c.version < 0 ? 7 : c.version, p.device_version_int) << c.text;
        EXPECT_EQ(c.revision, p.get_opencl_driver_revision()) << c.text;
    }
}
