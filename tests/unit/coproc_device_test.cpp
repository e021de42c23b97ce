/*
 * Checks the coprocessor records in both directions: XML text goes through TEXT_PARSER into
 * parse(), and the write methods go through print() back into text that is compared byte for byte
 * or searched. The parsers share some rules: unknown elements are skipped, and a missing end tag
 * gives ERR_XML_SYNTAX. COPROC and COPROC_REQ also refuse an element without a type.
 */
#include "coproc_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "test_support.h"

namespace {

// Runs a writer on a memory buffer and returns the text up to its NUL. The result is a copy, so
// the next call may reuse the static buffer; the text must fit its 32768 bytes.
template <class F>
std::string print(F f) {
    static char buf[1 << 15];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    f(mf);
    return buf;
}

// Number to name and name to number are not full inverses: "CUDA" is a second name for 1, and
// "CPU" gives -1 although 0 is written as "CPU", since it is no coprocessor. Matching is case
// sensitive, so "nvidia" gives -1, and numbers outside 0 to 3 give "unknown".
TEST(CoprocNames, FamilyNumbersAndNames) {
    EXPECT_STREQ("CPU", proc_type_name_xml(0));
    EXPECT_STREQ("NVIDIA", proc_type_name_xml(1));
    EXPECT_STREQ("ATI", proc_type_name_xml(2));
    EXPECT_STREQ("intel_gpu", proc_type_name_xml(3));
    EXPECT_STREQ("unknown", proc_type_name_xml(4));
    EXPECT_STREQ("unknown", proc_type_name_xml(-1));
    EXPECT_STREQ("CPU", proc_type_name(0));
    EXPECT_STREQ("NVIDIA GPU", proc_type_name(1));
    EXPECT_STREQ("AMD/ATI GPU", proc_type_name(2));
    EXPECT_STREQ("Intel GPU", proc_type_name(3));
    EXPECT_STREQ("unknown", proc_type_name(9));
    EXPECT_EQ(1, coproc_type_name_to_num("CUDA"));
    EXPECT_EQ(1, coproc_type_name_to_num("NVIDIA"));
    EXPECT_EQ(2, coproc_type_name_to_num("ATI"));
    EXPECT_EQ(3, coproc_type_name_to_num("intel_gpu"));
    EXPECT_EQ(-1, coproc_type_name_to_num("CPU"));
    EXPECT_EQ(-1, coproc_type_name_to_num("nvidia"));
}

TEST(PciInfo, ReadsAndWritesTheBlock) {
    PCI_INFO p;
    // Set beforehand to show that parse() resets the record: the block says nothing about it, yet
    // it is false afterwards. The unknown function element is skipped, so it is missing from the
    // text written back.
    p.present = true;
    TEXT_PARSER in(
        "<pci_info>\n<bus_id>3</bus_id>\n<device_id>1</device_id>\n<domain_id>2</domain_id>\n"
        "<function>9</function>\n</pci_info>\n");
    ASSERT_EQ(0, p.parse(in.get()));
    EXPECT_FALSE(p.present);
    EXPECT_EQ(3, p.bus_id);
    EXPECT_EQ(1, p.device_id);
    EXPECT_EQ(2, p.domain_id);
    EXPECT_EQ(
        "<pci_info>\n   <bus_id>3</bus_id>\n   <device_id>1</device_id>\n   "
        "<domain_id>2</domain_id>\n"
        "</pci_info>\n",
        print([&](MIOFILE& mf) { p.write(mf); }));
    TEXT_PARSER cut("<pci_info><bus_id>3</bus_id>");
    EXPECT_EQ(ERR_XML_SYNTAX, p.parse(cut.get()));
}

// Each field gets a value that differs from its cleared one, array entries away from index 0
// included. For running_graphics_app the cleared value is true, so the test sets one entry to
// false first.
TEST(Coproc, ClearEmptiesTheRecordAndMarksGraphicsAppsRunning) {
    COPROC c;
    strcpy(c.type, "x");
    c.count = 4;
    c.peak_flops = 1;
    c.have_opencl = true;
    c.device_nums[3] = 9;
    c.pci_info_list[5].bus_id = 2;
    c.opencl_prop.max_compute_units = 3;
    c.running_graphics_app[7] = false;
    c.clear();
    EXPECT_STREQ("", c.type);
    EXPECT_EQ(0, c.count);
    EXPECT_DOUBLE_EQ(0, c.peak_flops);
    EXPECT_FALSE(c.have_opencl);
    EXPECT_EQ(0, c.device_nums[3]);
    EXPECT_EQ(0, c.pci_info_list[5].bus_id);
    EXPECT_EQ(0u, c.opencl_prop.max_compute_units);
    for (bool running : c.running_graphics_app) EXPECT_TRUE(running);
    EXPECT_DOUBLE_EQ(0, c.estimated_delay);
}

TEST(Coproc, GenericElementIsRead) {
    COPROC c;
    TEXT_PARSER in(
        "<coproc>\n   <type>miner_asic</type>\n   <count>3</count>\n"
        "   <peak_flops>1e9</peak_flops>\n   <device_nums>4 5 6</device_nums>\n"
        "   <other>1</other>\n</coproc>\n");
    ASSERT_EQ(0, c.parse(in.get()));
    EXPECT_STREQ("miner_asic", c.type);
    EXPECT_EQ(3, c.count);
    EXPECT_DOUBLE_EQ(1e9, c.peak_flops);
    // Three numbers fill slots 0 to 2 only. Slot 3 onwards hold their own index, unlike after
    // clear(), which leaves 0 there.
    EXPECT_EQ(4, c.device_nums[0]);
    EXPECT_EQ(6, c.device_nums[2]);
    EXPECT_EQ(3, c.device_nums[3]) << "the rest keep their default numbering";
    EXPECT_EQ(63, c.device_nums[63]);
}

TEST(Coproc, DeviceNumbersBeyondTheInstanceLimitAreDropped) {
    std::string nums;
    // Makes the numbers 100 to 169, separated by single spaces. With 64 slots the last one kept is
    // 100 + 63 = 163, and 164 to 169 are dropped without failing the parse.
    for (int i = 0; i < 70; i++) nums += std::to_string(100 + i) + (i < 69 ? " " : "");
    COPROC c;
    TEXT_PARSER in("<coproc><type>t</type><device_nums>" + nums + "</device_nums></coproc>");
    ASSERT_EQ(0, c.parse(in.get()));
    EXPECT_EQ(100, c.device_nums[0]);
    EXPECT_EQ(163, c.device_nums[63]);
}

TEST(Coproc, AGenericElementWithoutTypeIsRefused) {
    COPROC c;
    TEXT_PARSER in("<coproc><count>2</count></coproc>");
    EXPECT_EQ(ERR_XML_SYNTAX, c.parse(in.get()));
    // Here the type is present, so the refusal comes from the missing end tag alone.
    TEXT_PARSER cut("<coproc><type>t</type>");
    EXPECT_EQ(ERR_XML_SYNTAX, c.parse(cut.get()));
}

TEST(Coproc, WriteXmlWithRequestAndOpenclBlock) {
    COPROC c;
    strcpy(c.type, "miner_asic");
    c.count = 2;
    c.peak_flops = 5;
    c.req_secs = 1.5;
    c.req_instances = 2;
    c.estimated_delay = -1;
    // Without the second argument only type and count are written; the peak_flops and the request
    // values set above do not appear.
    EXPECT_EQ("<coproc>\n   <type>miner_asic</type>\n   <count>2</count>\n</coproc>\n",
              print([&](MIOFILE& mf) { c.write_xml(mf); }));
    const std::string request =
        "   <req_secs>1.500000</req_secs>\n   <req_instances>2.000000</req_instances>\n"
        "   <estimated_delay>-1.000000</estimated_delay>\n";
    EXPECT_EQ(request, print([&](MIOFILE& mf) { c.write_request(mf); }));
    c.have_opencl = true;
    strcpy(c.opencl_prop.name, "dev");
    std::string text = print([&](MIOFILE& mf) { c.write_xml(mf, true); });
    // Position 0 means that the text begins with this, which fixes the order: type and count, then
    // the request, then the OpenCL block, written now that have_opencl is set.
    EXPECT_EQ(0u, text.find("<coproc>\n   <type>miner_asic</type>\n   <count>2</count>\n" +
                            request + "   <coproc_opencl>\n      <name>dev</name>\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("is_used"));
    EXPECT_NE(std::string::npos, text.find("   </coproc_opencl>\n</coproc>\n"));

    // The written element can be read again with the request and OpenCL blocks in it: they do not
    // disturb type and count.
    COPROC back;
    TEXT_PARSER in(text);
    ASSERT_EQ(0, back.parse(in.get()));
    EXPECT_STREQ("miner_asic", back.type);
    EXPECT_EQ(2, back.count);
}

TEST(CoprocReq, TypeIsRequired) {
    COPROC_REQ r;
    TEXT_PARSER in("<coproc>\n<type>NVIDIA</type>\n<count>0.5</count>\n</coproc>\n");
    ASSERT_EQ(0, r.parse(in.get()));
    EXPECT_STREQ("NVIDIA", r.type);
    EXPECT_DOUBLE_EQ(0.5, r.count);
    // The same record is used again on purpose. The type must come back empty and not as the
    // earlier "NVIDIA", so parse() clears it first, while the count read before the refusal stays
    // at 1.
    TEXT_PARSER none("<coproc><count>1</count></coproc>");
    EXPECT_EQ(ERR_XML_SYNTAX, r.parse(none.get()));
    EXPECT_STREQ("", r.type);
    EXPECT_DOUBLE_EQ(1, r.count);
    TEXT_PARSER cut("<coproc><type>x</type>");
    EXPECT_EQ(ERR_XML_SYNTAX, r.parse(cut.get()));
}

}  // namespace
