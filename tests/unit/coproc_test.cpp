/*
 * Exercises the list of processing resources as a whole: adding entries, reading the list from
 * XML, writing it back and summing it up in one line. The list holds up to eight entries, with the
 * CPU first, while the details of the three GPU families live in separate members beside it. The
 * tests therefore check both places, since an entry can be missing from the list while its family
 * is still described, and a family type is set even when no such device exists.
 */
#include "coproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// The opening tag is consumed here because parse() starts with the content of the element. Text
// without any tag gives -1, which keeps a bad test input apart from an error of parse() itself.
int parse_coprocs(const std::string& text, COPROCS& c) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (xp.next_tag()) return -1;
    return c.parse(xp);
}

// The static buffer is overwritten by the next call, but the caller receives a copy. It is twice
// the size used for a single record, as a list can hold several.
std::string written(const COPROCS& c, bool scheduler_rpc = false) {
    static char buf[1 << 17];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    c.write_xml(mf, scheduler_rpc);
    return buf;
}

// Makes a bare entry with only a type; the name must fit the fixed array it is copied into. The
// count stays 0.
COPROC named(const char* type) {
    COPROC c;
    strcpy(c.type, type);
    return c;
}

TEST(Coprocs, StartsWithTheCpuAlone) {
    COPROCS c;
    EXPECT_EQ(1, c.n_rsc);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_FALSE(c.have_nvidia());
    EXPECT_FALSE(c.have_ati());
    EXPECT_FALSE(c.have_intel_gpu());
    EXPECT_STREQ("NVIDIA", c.nvidia.type);
    EXPECT_STREQ("ATI", c.ati.type);
    EXPECT_STREQ("intel_gpu", c.intel_gpu.type);
}

// The CPU takes the first place, then come A, a second CPU and T0 to T4, which makes eight. The
// next add is refused as an overflow and leaves the count alone.
TEST(Coprocs, AddRefusesDuplicatesAndAFullList) {
    COPROCS c;
    EXPECT_EQ(0, c.add(named("A")));
    EXPECT_EQ(ERR_DUPLICATE, c.add(named("A")));
    EXPECT_EQ(0, c.add(named("CPU"))) << "only entries after the CPU count as duplicates";
    for (int i = 0; i < 5; i++) EXPECT_EQ(0, c.add(named(("T" + std::to_string(i)).c_str())));
    EXPECT_EQ(8, c.n_rsc);
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, c.add(named("late")));
    c.clear();
    EXPECT_EQ(1, c.n_rsc);
    // Index 3 held T0 before, so clearing also empties the entries and does not just lower the
    // count.
    EXPECT_STREQ("", c.coprocs[3].type);
}

// Reading starts from a clean list: neither the stale entry nor the NVIDIA count set beforehand
// may survive, even though the element says nothing about them.
TEST(Coprocs, AnEmptyElementYieldsOnlyTheCpu) {
    COPROCS c;
    c.add(named("stale"));
    c.nvidia.count = 2;
    ASSERT_EQ(0, parse_coprocs("<coprocs>\n</coprocs>\n", c));
    EXPECT_EQ(1, c.n_rsc);
    EXPECT_FALSE(c.have_nvidia());
    EXPECT_FALSE(c.have_ati());
    EXPECT_FALSE(c.have_intel_gpu());
}

// The vendor elements are listed under the family type, not the element name, so coproc_cuda
// appears as NVIDIA. The unknown element is skipped along with its content, which leaves the CPU,
// three families and one generic entry.
TEST(Coprocs, VendorRecordsAndGenericEntriesAreListed) {
    COPROCS c;
    ASSERT_EQ(0,
              parse_coprocs("<coprocs>\n"
                            "<coproc_cuda><count>2</count><name>GTX</name></coproc_cuda>\n"
                            "<coproc_ati><count>1</count><name>Tahiti</name></coproc_ati>\n"
                            "<coproc_intel_gpu><count>1</count><name>HD</name></coproc_intel_gpu>\n"
                            "<coproc><type>miner</type><count>3</count></coproc>\n"
                            "<other><count>5</count></other>\n"
                            "</coprocs>\n",
                            c));
    ASSERT_EQ(5, c.n_rsc);
    EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
    EXPECT_EQ(2, c.coprocs[1].count);
    EXPECT_STREQ("ATI", c.coprocs[2].type);
    EXPECT_STREQ("intel_gpu", c.coprocs[3].type);
    EXPECT_STREQ("miner", c.coprocs[4].type);
    EXPECT_TRUE(c.have_nvidia());
    EXPECT_STREQ("GTX", c.nvidia.name);
    EXPECT_STREQ("Tahiti", c.ati.name);
    EXPECT_STREQ("HD", c.intel_gpu.name);
}

// One bad entry does not fail the whole list. It is reported on standard error and left out, and
// reading goes on with the next one.
TEST(Coprocs, AGenericEntryWithoutTypeIsReportedAndLeftOut) {
    COPROCS c;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, parse_coprocs("<coprocs><coproc><count>2</count></coproc>"
                               "<coproc><type>kept</type></coproc></coprocs>",
                               c));
    EXPECT_EQ("failed to parse <coproc>: -112\n", testing::internal::GetCapturedStderr());
    ASSERT_EQ(2, c.n_rsc);
    EXPECT_STREQ("kept", c.coprocs[1].type);
}

// After the CPU there is room for t0 to t6; the remaining three are dropped without an error. The
// vendor record that follows finds no place in the list either, but its details are still stored.
TEST(Coprocs, TenGenericEntriesFillTheListToEight) {
    std::string text = "<coprocs>\n";
    for (int i = 0; i < 10; i++)
        text += "<coproc><type>t" + std::to_string(i) + "</type></coproc>\n";
    text += "<coproc_cuda><count>1</count></coproc_cuda>\n</coprocs>\n";
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(text, c));
    EXPECT_EQ(8, c.n_rsc);
    EXPECT_STREQ("t6", c.coprocs[7].type);
    EXPECT_TRUE(c.have_nvidia()) << "a family read after the list is full is still described";
}

// The count and name had already been read when the input ended. They are cleared again, so a
// caller that ignores the error does not see a half-filled device.
TEST(Coprocs, ATruncatedVendorRecordIsClearedAndTheReadFails) {
    COPROCS c;
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_coprocs("<coprocs><coproc_cuda><count>2</count><name>x</name>", c));
    EXPECT_FALSE(c.have_nvidia());
    EXPECT_STREQ("", c.nvidia.name);
    EXPECT_EQ(1, c.n_rsc);
}

// Family details are written from their own members, so list entries with a family type have to be
// skipped or the device would appear twice. The older spelling CUDA counts as such a type too.
TEST(Coprocs, WriteXmlSkipsVendorTypesAmongTheGenericEntries) {
    COPROCS c;
    c.nvidia.fake(0x01d80302, 4e9, 3e9, 1);
    c.add(c.nvidia);
    c.add(named("CUDA"));
    c.add(named("miner"));
    std::string text = written(c);
    EXPECT_EQ(0u, text.find("    <coprocs>\n<coproc_cuda>\n"));
    EXPECT_EQ(std::string::npos, text.find("<coproc_ati>")) << "absent families are not written";
    EXPECT_EQ(std::string::npos, text.find("<type>CUDA</type>"));
    // The generic entry directly follows the vendor record, so neither of the two skipped entries
    // left any text between them.
    EXPECT_NE(std::string::npos,
              text.find("</coproc_cuda>\n<coproc>\n   <type>miner</type>\n   <count>0</count>\n"
                        "</coproc>\n    </coprocs>\n"))
        << text;
}

// The families are added in the order in which they are written, with the generic entry last. This
// lets the entries be compared index by index after reading; another order of adding would still
// read back, but at other places.
TEST(Coprocs, WrittenListReadsBackEqual) {
    COPROCS a;
    a.nvidia.fake(0x01d80302, 4e9, 3e9, 2);
    a.ati.fake(2147483648.0, 1e9, 1);
    a.intel_gpu.fake(1e9, 5e8, 1);
    a.add(a.nvidia);
    a.add(a.ati);
    a.add(a.intel_gpu);
    COPROC miner = named("miner");
    miner.count = 4;
    a.add(miner);
    std::string text = written(a);
    COPROCS b;
    ASSERT_EQ(0, parse_coprocs(text, b));
    EXPECT_EQ(text, written(b));
    ASSERT_EQ(a.n_rsc, b.n_rsc);
    for (int i = 0; i < a.n_rsc; i++) {
        EXPECT_STREQ(a.coprocs[i].type, b.coprocs[i].type) << i;
        EXPECT_EQ(a.coprocs[i].count, b.coprocs[i].count) << i;
    }
}

// Each present family adds one bracketed group: label, name, count, memory in megabytes, driver or
// runtime version, and OpenCL version. The driver version is shown here as the raw number, not
// split into parts.
TEST(Coprocs, SummaryStringNamesEachPresentFamily) {
    COPROCS c;
    char buf[512];
    // With no GPU the buffer, which starts uninitialised, must still end up as an empty string.
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    c.nvidia.fake(0x01d80302, 4294967296.0, 3e9, 2);
    c.ati.fake(2147483648.0, 1e9, 1);
    c.intel_gpu.fake(1073741824.0, 5e8, 1);
    c.intel_gpu.opencl_prop.device_version_int = 120;
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(
        "[CUDA|Fake NVIDIA GPU|2|4096MB|30933762|317][CAL|foobar|1|2048MB|1.4.3|0]"
        "[INTEL|foobar|1|1024MB|1.4.3|120]",
        buf);
    // Forty bytes hold 39 characters and the terminator, so the text is cut right after the driver
    // version.
    char small[40];
    c.summary_string(small, sizeof(small));
    EXPECT_STREQ("[CUDA|Fake NVIDIA GPU|2|4096MB|30933762", small);
}

}  // namespace
