/*
 * Feeds GPU records as XML text to the parse() of three record types and checks both the fields
 * read and the figures derived from them, chiefly peak speed and available memory. Records also
 * come from fake(), which fills one with fixed hardware values. Each record type is then written
 * through write_xml() into a memory buffer and read back into a second record, and the two texts
 * must be equal. Several tests parse more than once into the same object, so they also show that
 * nothing from an earlier record leaks into the next one.
 */
#include "coproc_gpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "test_support.h"

namespace {

// Renders a record to text in memory. The buffer is static and reused by each call, but the
// returned string is a copy, so two results can be held and compared. A record must fit in 65536
// bytes.
template <class RECORD>
std::string written(const RECORD& r, bool scheduler_rpc = false) {
    static char buf[1 << 16];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    r.write_xml(mf, scheduler_rpc);
    return buf;
}

// --- NVIDIA ------------------------------------------------------------------------------

std::string cuda(const std::string& inner) {
    return "<coproc_cuda>\n" + inner + "\n</coproc_cuda>\n";
}

// Dirties a scalar, a string and the last element of an array before clear(), so that a reset
// which skips one of these kinds fails. The delay is reset to -1 rather than 0, and the type name
// is set again rather than emptied.
TEST(CoprocNvidia, ClearGivesTheTypeAndNoDelay) {
    COPROC_NVIDIA n;
    n.count = 3;
    strcpy(n.name, "x");
    n.maxGridSize[2] = 4;
    n.clear();
    EXPECT_STREQ("NVIDIA", n.type);
    EXPECT_DOUBLE_EQ(-1, n.estimated_delay);
    EXPECT_EQ(0, n.count);
    EXPECT_STREQ("", n.name);
    EXPECT_EQ(0, n.maxGridSize[2]);
}

TEST(CoprocNvidia, PeakFlopsFromTheClockRateAndTheComputeCapability) {
    struct CASE {
        int major, minor;
        // Cores per multiprocessor times operations per core and clock. Each row keeps the two
        // factors apart to show which one changes between generations.
        double cores_times_ops;
    };
    const CASE cases[] = {
        {1, 3, 8 * 3}, {2, 0, 32 * 2}, {2, 1, 48 * 2}, {3, 5, 192 * 2}, {7, 0, 128 * 2}};
    for (const CASE& c : cases) {
        COPROC_NVIDIA n;
        // The clock rate is in kHz, so 1000000 stands for 1e9 cycles per second. With ten
        // multiprocessors and capability 3.5 the result is 1e9 * 10 * 384 = 3.84e12.
        TEXT_PARSER in(
            cuda("<clockRate>1000000</clockRate>\n<multiProcessorCount>10</multiProcessorCount>\n"
                 "<major>" +
                 std::to_string(c.major) + "</major>\n<minor>" + std::to_string(c.minor) +
                 "</minor>\n<count>1</count>"));
        ASSERT_EQ(0, n.parse(in.get()));
        EXPECT_DOUBLE_EQ(1000000.0 * 1000 * 10 * c.cores_times_ops, n.peak_flops)
            << c.major << "." << c.minor;
    }
    // Repeats the 2.1 row against a literal, so that the expected value does not rest on the
    // formula used in the loop: 1e9 * 10 * 96 = 9.6e11. It also drops the newlines between
    // elements and the count, neither of which may matter.
    COPROC_NVIDIA n;
    TEXT_PARSER spec_case(
        cuda("<clockRate>1000000</clockRate><multiProcessorCount>10</multiProcessorCount>"
             "<major>2</major><minor>1</minor>"));
    ASSERT_EQ(0, n.parse(spec_case.get()));
    EXPECT_DOUBLE_EQ(9.6e11, n.peak_flops);
}

// The sources of peak speed in order of use: a value given in the record, the native clock
// figures, the OpenCL figures, then a constant. The same record object is parsed three times.
TEST(CoprocNvidia, PeakFlopsFallsBackToOpenclThenToADefault) {
    COPROC_NVIDIA n;
    TEXT_PARSER opencl(
        cuda("<coproc_opencl><max_compute_units>20</max_compute_units>"
             "<max_clock_frequency>1500</max_clock_frequency></coproc_opencl>"));
    ASSERT_EQ(0, n.parse(opencl.get()));
    // No native clock rate is given, so the OpenCL units and MHz are used with 16 operations per
    // unit and clock: 20 * 1500 * 16 * 1e6 = 4.8e11.
    EXPECT_DOUBLE_EQ(20.0 * 1500 * 16 * 1e6, n.peak_flops);

    TEXT_PARSER none(cuda("<totalGlobalMem>4294967296</totalGlobalMem>"));
    ASSERT_EQ(0, n.parse(none.get()));
    // The OpenCL figures of the previous parse must be gone by now; left in place they would give
    // 4.8e11 again instead of the default.
    EXPECT_DOUBLE_EQ(5e10, n.peak_flops);
    EXPECT_DOUBLE_EQ(4294967296.0, n.available_ram) << "available memory defaults to the total";

    // Values present in the record win over derived ones: available memory stays 7 although the
    // total is 99, and the clock rate does not replace the given peak speed.
    TEXT_PARSER given(
        cuda("<peak_flops>123</peak_flops><available_ram>7</available_ram>"
             "<totalGlobalMem>99</totalGlobalMem><clockRate>5</clockRate>"));
    ASSERT_EQ(0, n.parse(given.get()));
    EXPECT_DOUBLE_EQ(123, n.peak_flops);
    EXPECT_DOUBLE_EQ(7, n.available_ram);
}

// A triplet element may hold fewer than three numbers. Those found fill the array from index 0 and
// the rest stay zero, so "512" alone reads as 512, 0, 0.
TEST(CoprocNvidia, TripletsFillAsManyNumbersAsThereAre) {
    COPROC_NVIDIA n;
    TEXT_PARSER full(cuda("<maxThreadsDim>512 512 64</maxThreadsDim><maxGridSize>512</maxGridSize>"));
    ASSERT_EQ(0, n.parse(full.get()));
    EXPECT_EQ(512, n.maxThreadsDim[0]);
    EXPECT_EQ(512, n.maxThreadsDim[1]);
    EXPECT_EQ(64, n.maxThreadsDim[2]);
    EXPECT_EQ(512, n.maxGridSize[0]);
    EXPECT_EQ(0, n.maxGridSize[1]);
    EXPECT_EQ(0, n.maxGridSize[2]);
}

// The position list has 64 places while the record carries 70 blocks. Blocks 64 to 69 must still
// be consumed from the input, or their inner tags would be taken for fields of the record, but
// they may not be stored.
TEST(CoprocNvidia, PciPositionsBeyondTheListAreReadAndDropped) {
    std::string inner = "<count>70</count>";
    for (int i = 0; i < 70; i++) {
        inner += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>\n";
    }
    inner += "<name>after the list</name>";
    COPROC_NVIDIA n;
    TEXT_PARSER in(cuda(inner));
    ASSERT_EQ(0, n.parse(in.get()));
    // The last place keeps the 64th block, so the later ones neither overwrite it nor wrap round
    // to the start.
    EXPECT_EQ(63, n.pci_info_list[63].bus_id);
    // The name follows the surplus blocks in the text, so reading it correctly shows that the
    // parser was still in step after dropping them.
    EXPECT_STREQ("after the list", n.name);
    // A count above the list's room writes the 64 entries it has, no more.
    std::string text = written(n);
    size_t blocks = 0;
    // Counts the opening tags; moving on by one character is enough to avoid finding the same tag
    // again.
    for (size_t at = text.find("<pci_info>"); at != std::string::npos;
         at = text.find("<pci_info>", at + 1))
        blocks++;
    EXPECT_EQ(64u, blocks);
    // Positions are left out of a scheduler request altogether, whatever the count.
    EXPECT_EQ(std::string::npos, written(n, true).find("<pci_info>"))
        << "not with the scheduler flag";
}

// Input that stops before the closing tag is a syntax error, both when it ends inside the nested
// OpenCL element and when it ends in the outer record. The nested failure has to be passed up, not
// swallowed.
TEST(CoprocNvidia, AnOpenclErrorOrEndOfInputEndsTheRead) {
    COPROC_NVIDIA n;
    TEXT_PARSER cut("<coproc_cuda><count>1</count><coproc_opencl><name>x</name>");
    EXPECT_EQ(ERR_XML_SYNTAX, n.parse(cut.get()));
    TEXT_PARSER cut2("<coproc_cuda><count>1</count>");
    EXPECT_EQ(ERR_XML_SYNTAX, n.parse(cut2.get()));
}

// Pins the exact text, including indentation, number format and element order. The expected text
// is split at the place where the scheduler form inserts its request fields, so both forms can be
// checked from the same pieces.
TEST(CoprocNvidia, WriteXmlLayout) {
    COPROC_NVIDIA n;
    n.fake(0x01d80302, 4294967296.0, 4e9, 1);
    n.pci_info_list[0].bus_id = 5;
    // Set before both writes: the plain form must not show it, the scheduler form must.
    n.req_secs = 10;
    const std::string head =
        "<coproc_cuda>\n"
        "   <count>1</count>\n"
        "   <name>Fake NVIDIA GPU</name>\n"
        "   <available_ram>4000000000.000000</available_ram>\n"
        "   <have_cuda>1</have_cuda>\n"
        "   <have_opencl>1</have_opencl>\n";
    // The peak speed follows from the faked clock rate, processor count and capability 1.2:
    // 1250000 * 1000 * 14 * 8 * 3 = 4.2e11. The driver version is the decimal form of the
    // hexadecimal argument, 0x01d80302 = 30933762.
    const std::string body =
        "   <peak_flops>420000000000.000000</peak_flops>\n"
        "   <cudaVersion>5000</cudaVersion>\n"
        "   <drvVersion>30933762</drvVersion>\n"
        "   <totalGlobalMem>4294967296.000000</totalGlobalMem>\n"
        "   <sharedMemPerBlock>100.000000</sharedMemPerBlock>\n"
        "   <regsPerBlock>8</regsPerBlock>\n"
        "   <warpSize>10</warpSize>\n"
        "   <memPitch>10.000000</memPitch>\n"
        "   <maxThreadsPerBlock>20</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>2 2 2</maxThreadsDim>\n"
        "   <maxGridSize>10 10 10</maxGridSize>\n"
        "   <clockRate>1250000</clockRate>\n"
        "   <totalConstMem>10.000000</totalConstMem>\n"
        "   <major>1</major>\n"
        "   <minor>2</minor>\n"
        "   <textureAlignment>1000.000000</textureAlignment>\n"
        "   <deviceOverlap>0</deviceOverlap>\n"
        "   <multiProcessorCount>14</multiProcessorCount>\n"
        "   <coproc_opencl>\n";
    // One block only, because the count is 1. It is written without the indentation of the other
    // fields.
    const std::string pci =
        "<pci_info>\n   <bus_id>5</bus_id>\n   <device_id>0</device_id>\n   "
        "<domain_id>0</domain_id>\n"
        "</pci_info>\n</coproc_cuda>\n";
    std::string text = written(n);
    EXPECT_EQ(0u, text.find(head + body)) << text;
    // Finding the tail exactly its own length before the end means that it occurs once and that
    // nothing follows it. The OpenCL details between body and tail are not compared here.
    EXPECT_EQ(text.size() - pci.size(), text.find(pci)) << text;
    std::string sched = written(n, true);
    EXPECT_EQ(
        0u,
        sched.find(head +
                   "   <req_secs>10.000000</req_secs>\n   <req_instances>0.000000</req_instances>\n"
                   "   <estimated_delay>-1.000000</estimated_delay>\n" +
                   body))
        << sched;
}

// The fields set by hand differ from their cleared values, so an element lost in writing or
// reading changes the result instead of hiding behind a zero.
TEST(CoprocNvidia, WrittenRecordReadsBackEqual) {
    COPROC_NVIDIA a;
    a.fake(0x01d80302, 8589934592.0, 8e9, 2);
    strcpy(a.opencl_prop.name, "Fake");
    a.opencl_prop.max_compute_units = 14;
    a.pci_info_list[1].bus_id = 2;
    a.deviceOverlap = 1;
    std::string text = written(a);
    COPROC_NVIDIA b;
    TEXT_PARSER in(text);
    ASSERT_EQ(0, b.parse(in.get()));
    // Equal texts alone could hide a field that is never written, which is why single fields are
    // compared afterwards as well.
    EXPECT_EQ(text, written(b));
    EXPECT_EQ(a.count, b.count);
    EXPECT_STREQ(a.name, b.name);
    EXPECT_DOUBLE_EQ(a.peak_flops, b.peak_flops);
    EXPECT_EQ(a.maxThreadsDim[2], b.maxThreadsDim[2]);
    EXPECT_EQ(a.maxGridSize[1], b.maxGridSize[1]);
    // The second block lands at index 1, so blocks fill the list in the order they are read.
    EXPECT_EQ(2, b.pci_info_list[1].bus_id);
    EXPECT_EQ(317, b.opencl_prop.device_version_int);
}

// The driver version is packed: the high 16 bits of 0x01d80302 are 472 and the next two bytes are
// 3 and 2, which prints as 472.3.2. The CUDA version 5000 prints as 5.0, and 4294967296 bytes
// divided by 1048576 gives 4096MB.
TEST(CoprocNvidia, DescriptionAndFake) {
    COPROC_NVIDIA n;
    n.fake(0x01d80302, 4294967296.0, 3221225472.0, 3);
    EXPECT_STREQ("NVIDIA", n.type);
    EXPECT_EQ(3, n.count);
    // Devices are numbered from 0, so the third one is 2.
    EXPECT_EQ(2, n.device_nums[2]);
    EXPECT_EQ(317, n.opencl_prop.device_version_int);
    EXPECT_STREQ("OpenCL 3.17", n.opencl_prop.opencl_device_version);
    EXPECT_DOUBLE_EQ(1250000.0 * 1000 * 14 * 8 * 3, n.peak_flops);
    char buf[256];
    n.description(buf, sizeof(buf));
    EXPECT_STREQ(
        "Fake NVIDIA GPU (driver version 472.3.2, CUDA version 5.0, compute capability 1.2, "
        "4096MB, 3072MB available, 420 GFLOPS peak)",
        buf);
    // A version of zero means not known and is put into words rather than printed as 0.0.
    n.drvVersion = 0;
    n.cudaVersion = 0;
    n.description(buf, sizeof(buf));
    // 62 is the full length of the expected start; the rest of the line is left open.
    EXPECT_EQ(0, strncmp(buf, "Fake NVIDIA GPU (driver version unknown, CUDA version unknown,", 62))
        << buf;
}

// --- ATI ---------------------------------------------------------------------------------

std::string ati(const std::string& inner) { return "<coproc_ati>\n" + inner + "\n</coproc_ati>\n"; }

// The version text becomes one number, major * 10000000 + minor * 10000 + revision: 1.4.1848 gives
// 10000000 + 40000 + 1848 = 10041848. Peak speed uses five operations per unit and clock, here 20
// * 64 * 850 * 5 * 1e6 = 5.44e12.
TEST(CoprocAti, CalVersionPeakFlopsAndMemory) {
    COPROC_ATI a;
    TEXT_PARSER in(
        ati("<CALVersion>1.4.1848</CALVersion>\n<numberOfSIMD>20</numberOfSIMD>\n"
            "<wavefrontSize>64</wavefrontSize>\n<engineClock>850</engineClock>\n"
            "<localRAM>1024</localRAM>\n<doublePrecision>7</doublePrecision>\n<atirt_detected/>"));
    ASSERT_EQ(0, a.parse(in.get()));
    EXPECT_STREQ("ATI", a.type);
    EXPECT_EQ(10041848, a.cal_version_num);
    EXPECT_DOUBLE_EQ(20.0 * 64 * 850 * 5 * 1e6, a.peak_flops);
    // Local memory is in megabytes while available memory is in bytes, so the default has to be
    // scaled by 1048576.
    EXPECT_DOUBLE_EQ(1024.0 * 1048576, a.available_ram);
    // Any nonzero input would not do as is: the 7 is reduced to 1, since the field is a yes or no.
    EXPECT_EQ(1, a.doublePrecision);
    EXPECT_TRUE(a.atirt_detected);
    EXPECT_FALSE(a.amdrt_detected);

    // Two parts instead of three give version 0, not an error, and the rest of the record is still
    // accepted. Without clock figures the default speed applies.
    TEXT_PARSER bad_version(ati("<CALVersion>1.4</CALVersion>"));
    ASSERT_EQ(0, a.parse(bad_version.get()));
    EXPECT_EQ(0, a.cal_version_num);
    EXPECT_DOUBLE_EQ(5e10, a.peak_flops);

    TEXT_PARSER opencl(
        ati("<coproc_opencl><max_compute_units>32</max_compute_units>"
            "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl>"));
    ASSERT_EQ(0, a.parse(opencl.get()));
    // The OpenCL fallback counts 80 operations per unit and clock for this family, against 16 for
    // NVIDIA: 32 * 1000 * 80 * 1e6 = 2.56e12.
    EXPECT_DOUBLE_EQ(32.0 * 1000 * 80 * 1e6, a.peak_flops);
}

TEST(CoprocAti, IntegerFlopsProductsWrapAt32Bits) {
    // The client multiplies the unit counts in 32-bit unsigned arithmetic; the estimate is kept
    // identical to its figure.
    COPROC_ATI a;
    TEXT_PARSER in(
        ati("<numberOfSIMD>1000</numberOfSIMD><wavefrontSize>1000</wavefrontSize>"
            "<engineClock>1000</engineClock>"));
    ASSERT_EQ(0, a.parse(in.get()));
    // 1000 * 1000 * 1000 * 5 is 5000000000, which wraps to 705032704. The factor 1e6 is applied
    // afterwards in floating point, so it does not wrap. Widening the product earlier would change
    // the result.
    EXPECT_DOUBLE_EQ((5000000000ull % 4294967296ull) * 1e6, a.peak_flops);
}

// Neighbouring fields get values one apart, such as 16384, 16383 and 16382, so that two swapped
// elements cannot pass unnoticed.
TEST(CoprocAti, WrittenRecordReadsBackEqual) {
    COPROC_ATI a;
    TEXT_PARSER in(ati(
        "<count>2</count><name>Tahiti</name><have_cal>1</have_cal><have_opencl>1</have_opencl>"
        "<CALVersion>1.4.1848</CALVersion><target>20</target><localRAM>3072</localRAM>"
        "<uncachedRemoteRAM>2047</uncachedRemoteRAM><cachedRemoteRAM>2046</cachedRemoteRAM>"
        "<engineClock>1000</engineClock><memoryClock>1375</memoryClock>"
        "<wavefrontSize>64</wavefrontSize><numberOfSIMD>32</numberOfSIMD>"
        "<doublePrecision>1</doublePrecision><pitch_alignment>256</pitch_alignment>"
        "<surface_alignment>4096</surface_alignment><maxResource1DWidth>16384</maxResource1DWidth>"
        "<maxResource2DWidth>16383</maxResource2DWidth><maxResource2DHeight>16382</"
        "maxResource2DHeight>"
        "<amdrt_detected/><atirt_detected/>"
        "<coproc_opencl><name>Tahiti</name></coproc_opencl>"));
    ASSERT_EQ(0, a.parse(in.get()));
    std::string text = written(a);
    // The detection flags are empty elements written only by their presence, with four spaces of
    // indentation. Their written order is fixed and does not follow the order of the input, which
    // had them the other way round.
    EXPECT_NE(std::string::npos,
              text.find("   <maxResource2DHeight>16382</maxResource2DHeight>\n"
                        "    <atirt_detected/>\n    <amdrt_detected/>\n   <coproc_opencl>\n"))
        << text;
    // Available memory was not in the input: it is derived as 3072 * 1048576. The speed is 64 * 32
    // * 1000 * 5 * 1e6 = 1.024e13.
    EXPECT_EQ(0u, text.find("<coproc_ati>\n   <count>2</count>\n   <name>Tahiti</name>\n"
                            "   <available_ram>3221225472.000000</available_ram>\n"
                            "   <have_cal>1</have_cal>\n   <have_opencl>1</have_opencl>\n"
                            "   <peak_flops>10240000000000.000000</peak_flops>\n"
                            "   <CALVersion>1.4.1848</CALVersion>\n   <target>20</target>\n"));
    COPROC_ATI b;
    TEXT_PARSER back(text);
    ASSERT_EQ(0, b.parse(back.get()));
    EXPECT_EQ(text, written(b));
    EXPECT_EQ(a.cal_version_num, b.cal_version_num);
    EXPECT_EQ(2046, b.cachedRemoteRAM);
    EXPECT_EQ(16383, b.maxResource2DWidth);
    EXPECT_TRUE(b.amdrt_detected);
}

// The fake takes bytes but stores local memory in megabytes, hence 512. Its speed is 32 * 32 * 50
// * 5 * 1e6 = 2.56e11, printed as 256 GFLOPS.
TEST(CoprocAti, DescriptionAndFake) {
    COPROC_ATI a;
    a.fake(512.0 * 1048576, 256.0 * 1048576, 2);
    EXPECT_STREQ("ATI", a.type);
    EXPECT_STREQ("1.4.3", a.CALVersion);
    EXPECT_TRUE(a.have_cal);
    EXPECT_EQ(512, a.localRAM);
    EXPECT_EQ(2, a.count);
    EXPECT_EQ(1, a.device_nums[1]);
    EXPECT_DOUBLE_EQ(32.0 * 32 * 50 * 5 * 1e6, a.peak_flops);
    char buf[256];
    a.description(buf, sizeof(buf));
    EXPECT_STREQ("foobar (CAL version 1.4.3, 512MB, 256MB available, 256 GFLOPS peak)", buf);
}

// --- Intel -------------------------------------------------------------------------------

TEST(CoprocIntel, PeakFlopsMemoryWriteAndFake) {
    // This family has no native clock fields in the test record, so speed and memory both come
    // from the OpenCL element: 20 * 1250 * 8 * 1e6 = 2e11, and the global memory size becomes the
    // available memory.
    COPROC_INTEL g;
    TEXT_PARSER in(
        "<coproc_intel_gpu>\n<count>1</count>\n<name>HD 4600</name>\n<version>OpenCL "
        "1.2</version>\n"
        "<have_opencl>1</have_opencl>\n<coproc_opencl><max_compute_units>20</max_compute_units>"
        "<max_clock_frequency>1250</max_clock_frequency><global_mem_size>1717986918</"
        "global_mem_size>"
        "</coproc_opencl>\n</coproc_intel_gpu>\n");
    ASSERT_EQ(0, g.parse(in.get()));
    EXPECT_STREQ("intel_gpu", g.type);
    EXPECT_DOUBLE_EQ(20.0 * 1250 * 8 * 1e6, g.peak_flops);
    EXPECT_DOUBLE_EQ(1717986918.0, g.available_ram);
    std::string text = written(g);
    EXPECT_EQ(0u, text.find("<coproc_intel_gpu>\n   <count>1</count>\n   <name>HD 4600</name>\n"
                            "   <available_ram>1717986918.000000</available_ram>\n"
                            "   <have_opencl>1</have_opencl>\n"
                            "   <peak_flops>200000000000.000000</peak_flops>\n"
                            "   <version>OpenCL 1.2</version>\n   <coproc_opencl>\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("   </coproc_opencl>\n</coproc_intel_gpu>\n"));
    COPROC_INTEL b;
    TEXT_PARSER back(text);
    ASSERT_EQ(0, b.parse(back.get()));
    EXPECT_EQ(text, written(b));

    // An empty record is valid. Its default speed is 4.5e10, lower than the 5e10 of the other two
    // families, and the figures parsed before into the same object must not survive.
    TEXT_PARSER none("<coproc_intel_gpu></coproc_intel_gpu>");
    ASSERT_EQ(0, g.parse(none.get()));
    EXPECT_DOUBLE_EQ(4.5e10, g.peak_flops);

    g.fake(1e9, 5e8, 1);
    EXPECT_STREQ("1.4.3", g.version);
    EXPECT_STREQ("foobar", g.name);
    EXPECT_TRUE(g.have_opencl);
    // The first argument of the fake goes to the OpenCL memory size, the second to the available
    // memory.
    EXPECT_EQ(1000000000u, g.opencl_prop.global_mem_size);
    EXPECT_DOUBLE_EQ(5e8, g.available_ram);
    EXPECT_DOUBLE_EQ(4.5e10, g.peak_flops);
    TEXT_PARSER cut("<coproc_intel_gpu><count>1</count>");
    EXPECT_EQ(ERR_XML_SYNTAX, g.parse(cut.get()));
}

}  // namespace

// The version parts are the client's text: a number the version cannot hold gives no version
// rather than a wrapped one (found by fuzzing; a sanitized build stopped at start-up).
TEST(CoprocAti, CalVersionOutOfRangeGivesNoVersion) {
    // The version must fit a signed 32-bit number. 214.748.3647 gives 2140000000 + 7480000 + 3647
    // = 2147483647, the largest that fits, and one more in the last part gives 0. Other rows
    // overflow in the middle part, in the first multiplication, or already in reading a part;
    // negative parts are refused too.
    struct {
        const char* text;
        int expected;
    } cases[] = {
        {"1.4.3", 10040003},
        {"214.748.3647", 2147483647},
        {"214.748.3648", 0},
        {"214.7483.647", 0},
        {"2147483647.2147483647.2147483647", 0},
        {"-1.0.0", 0},
        {"0.0.-5", 0},
        {"99999999999.0.0", 0},
    };
    for (auto& c : cases) {
        COPROC_ATI a;
        TEXT_PARSER in(ati(std::string("<CALVersion>") + c.text + "</CALVersion>"));
        // A version that is refused does not make the record fail; only the number is zero.
        ASSERT_EQ(0, a.parse(in.get())) << c.text;
        EXPECT_EQ(c.expected, a.cal_version_num) << c.text;
    }
}
