/*
 * Checks how APP_INIT_DATA is read from XML, written back, copied and cleared, and how logical
 * file names and project directories are resolved. Input comes from the init_data.xml fixture or
 * from inline XML put in a temporary file; both go through parse_init_data_file. written() turns a
 * record back into text, so round trips, copies and repeated reads can be compared as strings.
 * Several reader tests also capture stderr, because the exact message, or its absence, is part of
 * the expected behaviour.
 */
#include "app_ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "test_support.h"

namespace {

// A FILE holding `text`, positioned at its start; closed by the destructor.
class TEXT_FILE {
  public:
    explicit TEXT_FILE(const std::string& text) : f(tmpfile()) {
        fwrite(text.data(), 1, text.size(), f);
        // The write leaves the position at the end, and C requires a reposition between writing
        // and reading on one stream.
        rewind(f);
    }
    ~TEXT_FILE() { fclose(f); }
    FILE* get() { return f; }

  private:
    FILE* f;
};

// The return value is computed before f is destroyed, so the stream stays open for the whole
// parse.
int parse_text(const std::string& text, APP_INIT_DATA& aid) {
    TEXT_FILE f(text);
    return parse_init_data_file(f.get(), aid);
}

int parse_fixture(APP_INIT_DATA& aid) {
    FILE* f = fopen(unit_data_path("init_data.xml").c_str(), "r");
    // A missing fixture shows up as ERR_FOPEN in the callers' ASSERT_EQ, not as a parse error.
    if (!f) return ERR_FOPEN;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// Returns the exact bytes write_init_data_file produces. The stream starts empty, so the position
// after writing is the length of the text; tmpfile opens in binary mode, so that position is a
// byte count.
std::string written(const APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    write_init_data_file(f, aid);
    std::string text(static_cast<size_t>(ftell(f)), '\0');
    rewind(f);
    size_t n = fread(&text[0], 1, text.size(), f);
    fclose(f);
    // Trims the string to what was really read, so a short read does not leave zero bytes at its
    // end.
    text.resize(n);
    return text;
}

// Works for records whose write takes only a MIOFILE. The 128 KiB buffer is static to keep it off
// the stack; each call overwrites it, which is harmless because the result is copied into the
// returned string.
template <class RECORD>
std::string written_record(const RECORD& r) {
    static char buf[1 << 17];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    r.write(mf);
    return buf;
}

// HOST_INFO's write takes two extra flags, so written_record cannot be used for it. Both are
// passed as true for each text that is compared.
std::string host_text(const HOST_INFO& h) {
    static char buf[1 << 17];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    h.write(mf, true, true);
    return buf;
}

TEST(InitDataFixture, EveryTopLevelFieldIsRead) {
    APP_INIT_DATA aid;
    // A failed parse stops the test here; otherwise every check below would fail as well and hide
    // the cause.
    ASSERT_EQ(0, parse_fixture(aid));
    EXPECT_EQ(7, aid.major_version);
    EXPECT_EQ(5, aid.minor_version);
    EXPECT_EQ(2, aid.release);
    EXPECT_EQ(2601, aid.app_version);
    EXPECT_STREQ("havrel_wrap_theory", aid.app_name);
    EXPECT_STREQ("http://symbols.example.org/symstore", aid.symstore);
    EXPECT_STREQ("https://manager.example.net/", aid.acct_mgr_url);
    ASSERT_NE(nullptr, aid.project_preferences);
    // The rest of the opening tag's line (here only its line feed) is kept as well.
    EXPECT_STREQ(
        "<project_preferences>\n"
        "\n"
        "<max_jobs>2</max_jobs>\n"
        "<max_cpus>4</max_cpus>\n"
        "<color_scheme>Tahiti Sunset</color_scheme>\n"
        "<graphics fps=\"30\"/>\n"
        "</project_preferences>\n",
        aid.project_preferences);
    EXPECT_EQ(41177, aid.userid);
    EXPECT_EQ(3091, aid.teamid);
    EXPECT_EQ(2871456, aid.hostid);
    // The literal is split because a hex escape takes as many hex digits as follow: "\xe9a" would
    // be one escape with the value 0xe9a instead of the byte 0xE9 followed by the letter a.
    EXPECT_STREQ(
        "Ada <volunteer> L\xe9"
        "a",
        aid.user_name);
    EXPECT_STREQ("Physics & Friends", aid.team_name);
    EXPECT_STREQ("/var/lib/zelto/projects/abc.example.org_vbox", aid.project_dir);
    EXPECT_STREQ("/var/lib/zelto", aid.zelto_dir);
    EXPECT_STREQ("theory_2279-4415913-61_0", aid.wu_name);
    EXPECT_STREQ("theory_2279-4415913-61_0_1", aid.result_name);
    EXPECT_STREQ("9f86d081884c7d659a2feaa0c55ad015", aid.authenticator);
    EXPECT_EQ(7, aid.slot);
    EXPECT_EQ(1893, aid.client_pid);
    EXPECT_DOUBLE_EQ(123456.78, aid.user_total_credit);
    EXPECT_DOUBLE_EQ(2345.67, aid.user_expavg_credit);
    EXPECT_DOUBLE_EQ(98765.43, aid.host_total_credit);
    EXPECT_DOUBLE_EQ(876.54, aid.host_expavg_credit);
    EXPECT_DOUBLE_EQ(0.25, aid.resource_share_fraction);
    EXPECT_DOUBLE_EQ(1500.25, aid.starting_elapsed_time);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(3.6e13, aid.rsc_fpops_est);
    EXPECT_DOUBLE_EQ(3.6e14, aid.rsc_fpops_bound);
    EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
    EXPECT_DOUBLE_EQ(8e9, aid.rsc_disk_bound);
    EXPECT_DOUBLE_EQ(1735689600.0, aid.computation_deadline);
    EXPECT_DOUBLE_EQ(0.1, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(0.9, aid.fraction_done_end);
    EXPECT_STREQ("NVIDIA", aid.gpu_type);
    EXPECT_EQ(1, aid.gpu_device_num);
    EXPECT_EQ(2, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0.5, aid.gpu_usage);
    EXPECT_DOUBLE_EQ(2.0, aid.ncpus);
    EXPECT_TRUE(aid.vbox_window) << "the self-closing element is true";
    EXPECT_DOUBLE_EQ(600.0, aid.checkpoint_period);
    EXPECT_EQ(-1, aid.shm_key);
    EXPECT_DOUBLE_EQ(1234.5, aid.wu_cpu_time);
}

// Spot checks inside the records nested in the fixture: host, coprocessors, proxy and global
// preferences. Later entries of lists are checked as well as single fields, for example index 1 of
// the OpenCL CPU platforms and of the NVIDIA PCI list, so a reader that kept only the first entry
// would fail.
TEST(InitDataFixture, NestedRecordsAreRead) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_fixture(aid));
    const HOST_INFO& h = aid.host_info;
    EXPECT_EQ(3600, h.timezone);
    EXPECT_STREQ("volunteer-desk", h.domain_name);
    EXPECT_STREQ("192.0.2.17", h.ip_addr);
    EXPECT_STREQ("b1946ac92492d2347c6235b4d2611184", h.host_cpid);
    EXPECT_EQ(8, h.p_ncpus);
    EXPECT_STREQ("GenuineIntel", h.p_vendor);
    EXPECT_STREQ("fpu vme de pse sse sse2 sse4_1 sse4_2 avx vmx", h.p_features);
    EXPECT_DOUBLE_EQ(3512345678.5, h.p_fpops);
    EXPECT_DOUBLE_EQ(16730000000.0, h.m_nbytes);
    EXPECT_STREQ("Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64]", h.os_version);
    EXPECT_STREQ("7.0.14", h.virtualbox_version);
    EXPECT_EQ(2, h.num_opencl_cpu_platforms);
    EXPECT_STREQ("The pocl project", h.opencl_cpu_prop[1].platform_vendor);

    const COPROCS& c = h.coprocs;
    // Must be an ASSERT: the lines below index entries 0 to 4.
    ASSERT_EQ(5, c.n_rsc);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
    EXPECT_STREQ("ATI", c.coprocs[2].type);
    EXPECT_STREQ("intel_gpu", c.coprocs[3].type);
    EXPECT_STREQ("miner_asic", c.coprocs[4].type);
    EXPECT_EQ(2, c.nvidia.count);
    EXPECT_EQ(1733500, c.nvidia.clockRate);
    EXPECT_EQ(2, c.nvidia.pci_info_list[1].bus_id);
    EXPECT_EQ(10041848, c.ati.cal_version_num);
    EXPECT_EQ(1, c.ati.doublePrecision) << "non-zero is stored as 1";
    // The product is 1.024e13. Each partial product is a whole number that a double holds exactly,
    // so the expected value carries no rounding.
    EXPECT_DOUBLE_EQ(32.0 * 64 * 1000 * 5 * 1e6, c.ati.peak_flops);
    EXPECT_DOUBLE_EQ(1717986918.0, c.intel_gpu.available_ram);

    const PROXY_INFO& p = aid.proxy_info;
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ("proxy.example.net", p.http_server_name);
    EXPECT_EQ(3128, p.http_server_port);
    // Compared in plain form: the character that XML text has to escape appears as itself in the
    // record.
    EXPECT_STREQ("p<ss", p.http_user_passwd);
    EXPECT_STREQ("s0cks&pass", p.socks5_user_passwd);
    EXPECT_STREQ("localhost,.example.org", p.no_proxy);
    EXPECT_STREQ("", p.autodetect_server_name) << "written only, never read";

    const GLOBAL_PREFS& g = aid.global_prefs;
    EXPECT_DOUBLE_EQ(80, g.cpu_usage_limit) << "the venue named home is not this host's";
    EXPECT_DOUBLE_EQ(200000, g.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(50000, g.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(0.4, g.ram_max_used_busy_frac);
    EXPECT_EQ(6, g.max_ncpus);
    // Each weekday has its own present flag. Index 3 was given for both schedules, while index 0
    // of the network schedule must stay unset.
    EXPECT_TRUE(g.cpu_times.week.days[3].present);
    EXPECT_DOUBLE_EQ(22, g.cpu_times.week.days[3].start_hour);
    EXPECT_TRUE(g.net_times.week.days[3].present);
    EXPECT_FALSE(g.net_times.week.days[0].present);
    EXPECT_STREQ("http://abc.example.org/vbox/", g.source_project);
}

// Reads the fixture into a, writes it, reads that text into b and compares the two field by field.
// A failure here names the field, which the whole-text comparison at the end could not do as
// clearly.
TEST(InitDataRoundTrip, WritingAndReadingBackKeepsEveryWrittenField) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse_fixture(a));
    // The stored project preferences carry their own tags, so a written file nests them once
    // more (checked on its own below).
    free(a.project_preferences);
    // The pointer was just freed; null keeps the writer, and anything else that uses the record
    // later, away from the old memory.
    a.project_preferences = nullptr;
    std::string first = written(a);
    APP_INIT_DATA b;
    ASSERT_EQ(0, parse_text(first, b)) << first;

    EXPECT_EQ(a.major_version, b.major_version);
    EXPECT_EQ(a.minor_version, b.minor_version);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.app_version, b.app_version);
    EXPECT_STREQ(a.app_name, b.app_name);
    EXPECT_STREQ(a.symstore, b.symstore);
    EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.teamid, b.teamid);
    EXPECT_EQ(a.hostid, b.hostid);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.team_name, b.team_name);
    EXPECT_STREQ(a.project_dir, b.project_dir);
    EXPECT_STREQ(a.zelto_dir, b.zelto_dir);
    EXPECT_STREQ(a.wu_name, b.wu_name);
    EXPECT_STREQ(a.result_name, b.result_name);
    EXPECT_STREQ(a.authenticator, b.authenticator);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.client_pid, b.client_pid);
    EXPECT_DOUBLE_EQ(a.user_total_credit, b.user_total_credit);
    EXPECT_DOUBLE_EQ(a.user_expavg_credit, b.user_expavg_credit);
    EXPECT_DOUBLE_EQ(a.host_total_credit, b.host_total_credit);
    EXPECT_DOUBLE_EQ(a.host_expavg_credit, b.host_expavg_credit);
    EXPECT_DOUBLE_EQ(a.resource_share_fraction, b.resource_share_fraction);
    EXPECT_DOUBLE_EQ(a.starting_elapsed_time, b.starting_elapsed_time);
    EXPECT_EQ(a.using_sandbox, b.using_sandbox);
    EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(a.rsc_fpops_est, b.rsc_fpops_est);
    EXPECT_DOUBLE_EQ(a.rsc_fpops_bound, b.rsc_fpops_bound);
    EXPECT_DOUBLE_EQ(a.rsc_memory_bound, b.rsc_memory_bound);
    EXPECT_DOUBLE_EQ(a.rsc_disk_bound, b.rsc_disk_bound);
    EXPECT_DOUBLE_EQ(a.computation_deadline, b.computation_deadline);
    EXPECT_DOUBLE_EQ(a.fraction_done_start, b.fraction_done_start);
    EXPECT_DOUBLE_EQ(a.fraction_done_end, b.fraction_done_end);
    EXPECT_STREQ(a.gpu_type, b.gpu_type);
    EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
    EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(a.gpu_usage, b.gpu_usage);
    EXPECT_DOUBLE_EQ(a.ncpus, b.ncpus);
    EXPECT_EQ(a.vbox_window, b.vbox_window);
    EXPECT_DOUBLE_EQ(a.checkpoint_period, b.checkpoint_period);
    EXPECT_EQ(a.shm_key, b.shm_key);
    EXPECT_DOUBLE_EQ(a.wu_cpu_time, b.wu_cpu_time);
    // The nested records: their own writers print every field they carry, so equal texts
    // mean equal fields (each record's own test checks the fields one by one).
    EXPECT_EQ(host_text(a.host_info), host_text(b.host_info));
    EXPECT_EQ(written_record(a.proxy_info), written_record(b.proxy_info));
    EXPECT_EQ(written_record(a.global_prefs), written_record(b.global_prefs));
    // Writing b must reproduce the text it was read from. This also covers whatever is written but
    // has no check of its own above.
    EXPECT_EQ(first, written(b));
}

// The writer wraps the stored text in a project_preferences element although the text already has
// those tags. The reader keeps the outer opening tag and stops at the first closing tag, so after
// one round trip the record holds two opening tags and one closing tag. The second closing tag is
// left over in the input, and the read still returns 0.
TEST(InitDataRoundTrip, ProjectPreferencesAreNestedOnceMorePerWrite) {
    APP_INIT_DATA a;
    // On the heap through strdup, matching the free() used on this field elsewhere in these tests.
    a.project_preferences = strdup("<project_preferences>\n<x>1</x>\n</project_preferences>\n");
    std::string text = written(a);
    EXPECT_NE(std::string::npos,
              text.find("<project_preferences>\n<project_preferences>\n<x>1</x>\n"
                        "</project_preferences>\n</project_preferences>\n"))
        << text;
    APP_INIT_DATA b;
    ASSERT_EQ(0, parse_text(text, b));
    ASSERT_NE(nullptr, b.project_preferences);
    EXPECT_STREQ(
        "<project_preferences>\n\n<project_preferences>\n<x>1</x>\n</project_preferences>\n",
        b.project_preferences);
}

// Fixes the order, spelling and number format of the top-level elements byte by byte, so a change
// in the writer that other readers of the file could notice fails here. Most fields keep their
// initial values, which shows how unset fields are written.
TEST(InitDataWriter, TopLevelLayoutIsExact) {
    APP_INIT_DATA a;
    a.major_version = 7;
    a.minor_version = 5;
    a.release = 0;
    a.app_version = 12;
    a.userid = 1;
    a.teamid = 2;
    a.hostid = 3;
    strcpy(a.app_name, "app");
    strcpy(a.user_name, "A & B");
    // Only the opening bracket is expected to be escaped: "<T>" is written as "&lt;T>".
    strcpy(a.team_name, "<T>");
    strcpy(a.wu_name, "wu");
    a.shm_key = -1;
    a.slot = 4;
    a.using_sandbox = true;
    a.checkpoint_period = 300;
    a.fraction_done_end = 1;
    std::string text = written(a);
    // Unset texts such as symstore, project_dir and authenticator have no line at all, while an
    // empty gpu_type is still written as an empty element. There is no line feed between
    // vm_extensions_disabled and user_total_credit, and the expected text keeps it that way.
    // Floating-point values have six decimals, so 300 becomes 300.000000.
    const std::string head =
        "<app_init_data>\n"
        "<major_version>7</major_version>\n"
        "<minor_version>5</minor_version>\n"
        "<release>0</release>\n"
        "<app_version>12</app_version>\n"
        "<userid>1</userid>\n"
        "<teamid>2</teamid>\n"
        "<hostid>3</hostid>\n"
        "<app_name>app</app_name>\n"
        "<team_name>&lt;T></team_name>\n"
        "<user_name>A &amp; B</user_name>\n"
        "<wu_name>wu</wu_name>\n"
        "<shm_key>-1</shm_key>\n"
        "<slot>4</slot>\n"
        "<client_pid>0</client_pid>\n"
        "<wu_cpu_time>0.000000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
        "<using_sandbox>1</using_sandbox>\n"
        "<vm_extensions_disabled>0</vm_extensions_disabled><user_total_credit>0.000000</"
        "user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n"
        "<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>0.000000</resource_share_fraction>\n"
        "<checkpoint_period>300.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>1.000000</fraction_done_end>\n"
        "<gpu_type></gpu_type>\n"
        "<gpu_device_num>-1</gpu_device_num>\n"
        "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.000000</gpu_usage>\n"
        "<ncpus>0.000000</ncpus>\n"
        "<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
        "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n"
        "<vbox_window>0</vbox_window>\n"
        "<host_info>\n";
    EXPECT_EQ(head, text.substr(0, head.size()));
    // Only the seams between the nested records are looked for here, not their contents: host_info
    // is followed directly by proxy_info, and that by global_preferences.
    size_t host = text.find("</host_info>\n<proxy_info>\n");
    size_t proxy = text.find("</proxy_info>\n<global_preferences>\n");
    EXPECT_NE(std::string::npos, host);
    EXPECT_NE(std::string::npos, proxy);
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    // The sizes are unsigned, so for a text shorter than the tail the subtraction below would wrap
    // round to a huge offset and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
}

// An empty but well-formed element is a success and leaves the reader's defaults. They are not all
// zero: the work runs from fraction 0 to 1, the GPU indexes are -1, the CPU limit is 100 and the
// HTTP proxy port is 80. Note that clear() alone leaves fraction_done_end at 0, as a later test
// shows.
TEST(InitDataReader, AnEmptyElementGivesTheCleanDefaults) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data></app_init_data>\n", aid));
    EXPECT_DOUBLE_EQ(0, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);
    EXPECT_EQ(0, aid.shm_key);
    EXPECT_EQ(-1, aid.gpu_device_num);
    EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0, aid.checkpoint_period);
    EXPECT_EQ(nullptr, aid.project_preferences);
    EXPECT_DOUBLE_EQ(100, aid.global_prefs.cpu_usage_limit);
    EXPECT_EQ(80, aid.proxy_info.http_server_port);
}

TEST(InitDataReader, WithoutTheStartTagTheRecordIsUntouched) {
    APP_INIT_DATA aid;
    // The 9 tells three outcomes apart: a reader that reset the record before finding the start
    // tag would leave 0, and one that read on regardless would leave 3.
    aid.slot = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_XML_SYNTAX, parse_text("<something_else>\n<slot>3</slot>\n", aid));
    EXPECT_EQ("no start tag in app init data\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(9, aid.slot);
}

// The input ends after hostid. The caller gets an error code and a message, but the fields read up
// to then stay in the record, so an error does not mean that the record is unchanged.
TEST(InitDataReader, AMissingEndTagKeepsWhatWasRead) {
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_text("<app_init_data>\n<slot>3</slot>\n<hostid>5</hostid>\n", aid));
    EXPECT_EQ("parse_init_data_file: no end tag\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(3, aid.slot);
    EXPECT_EQ(5, aid.hostid);
}

// Text between elements is not fatal: it is printed to stderr, the return value stays 0 and the
// slot after it is still read.
TEST(InitDataReader, StrayTextIsReportedAndReadingGoesOn) {
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0,
              parse_text("<app_init_data>\nstray words\n<slot>3</slot>\n</app_init_data>\n", aid));
    EXPECT_EQ("unexpected text in init_data.xml: stray words\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(3, aid.slot);
}

TEST(InitDataReader, UnknownElementsAreSkippedWholeAndSilently) {
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    // The slot inside foo must not overwrite the outer one, so 99 would mean that the reader had
    // stepped into the unknown element. The hostid after it shows that the skip ended exactly at
    // the closing tag of foo.
    EXPECT_EQ(
        0, parse_text("<app_init_data>\n<slot>3</slot>\n<foo>\n  <bar>1</bar>\n  <slot>99</slot>\n"
                      "</foo>\n<hostid>5</hostid>\n</app_init_data>\n",
                      aid));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(3, aid.slot);
    EXPECT_EQ(5, aid.hostid);
}

TEST(InitDataReader, UserAndTeamNamesAreUnescapedAndWrittenEscapedAgain) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<user_name>A &amp; B</user_name>\n"
                            "<team_name>x &lt; y</team_name>\n</app_init_data>\n",
                            aid));
    EXPECT_STREQ("A & B", aid.user_name);
    EXPECT_STREQ("x < y", aid.team_name);
    // Written from the plain text in the record, so the escapes must come back exactly once: "A &
    // B" turns into "A &amp; B" and not into a doubly escaped form.
    std::string text = written(aid);
    EXPECT_NE(std::string::npos, text.find("<user_name>A &amp; B</user_name>\n"));
    EXPECT_NE(std::string::npos, text.find("<team_name>x &lt; y</team_name>\n"));
}

// Three spellings of a flag: a self-closing tag is true, any number but zero is expected to count
// as true (here 2), and 0 is false.
TEST(InitDataReader, BooleansTakeSelfClosingAndNumbers) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<using_sandbox/>\n<vm_extensions_disabled>2</"
                            "vm_extensions_disabled>\n"
                            "<vbox_window>0</vbox_window>\n</app_init_data>\n",
                            aid));
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vm_extensions_disabled);
    EXPECT_FALSE(aid.vbox_window);
}

// The stored text is a raw copy: spacing, attributes and the &amp; escape stay as they were. A
// line feed is put after the opening tag, and the rest of that tag's line follows it, so
// "<project_preferences>  <a>" becomes "<project_preferences>", a line feed and "  <a>".
TEST(InitDataReader, ProjectPreferencesAreKeptVerbatimAndTheParserStaysInStep) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences>  <a>1</a>\n"
                            "   <b  attr=\"v\">x &amp; y</b>\n</project_preferences>\n"
                            "<slot>6</slot>\n</app_init_data>\n",
                            aid));
    ASSERT_NE(nullptr, aid.project_preferences);
    EXPECT_STREQ(
        "<project_preferences>\n  <a>1</a>\n   <b  attr=\"v\">x &amp; y</b>\n"
        "</project_preferences>\n",
        aid.project_preferences);
    // The raw copy bypasses normal tag parsing; reading slot correctly shows that parsing resumes
    // right after the closing tag.
    EXPECT_EQ(6, aid.slot);
}

TEST(InitDataReader, UnterminatedProjectPreferencesEndTheRead) {
    APP_INIT_DATA aid;
    // The input ends before the closing tag of the preferences, so there is no complete text to
    // keep and the read fails.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n", aid));
}

// The preferences are cut off in the middle of a value. The code is the same as for a missing end
// tag of the whole file, so the empty stderr is what shows that the nested error was returned
// directly.
TEST(InitDataReader, AGlobalPreferencesErrorEndsTheReadWithItsCode) {
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_text("<app_init_data>\n<global_preferences>\n<cpu_usage_limit>50", aid));
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "no end-tag message for this one";
}

TEST(InitDataReader, ReadingTheSameFileTwiceGivesTheSameRecord) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_fixture(aid));
    std::string once = written(aid);
    // Reads into a record that is already full. Values must be replaced, not added to: a list that
    // grew or a preferences text that was appended would change the second output.
    ASSERT_EQ(0, parse_fixture(aid));
    EXPECT_EQ(once, written(aid));
}

// project_preferences is the field to watch, since it points to heap memory. The copy needs equal
// text at a different address; a shared pointer would tie the lifetime of the two records
// together.
TEST(AppInitData, CopiesAreDeepAndSelfAssignmentIsHarmless) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse_fixture(a));
    APP_INIT_DATA b(a);
    ASSERT_NE(nullptr, b.project_preferences);
    EXPECT_NE(a.project_preferences, b.project_preferences);
    EXPECT_STREQ(a.project_preferences, b.project_preferences);
    EXPECT_EQ(written(a), written(b));

    APP_INIT_DATA c;
    // Gives the target a text of its own first, so the assignment has to replace an existing value
    // and not just fill a null pointer.
    c.project_preferences = strdup("<old/>");
    c = a;
    EXPECT_STREQ(a.project_preferences, c.project_preferences);
    APP_INIT_DATA& same = c;  // self-assignment, through a name the compiler cannot see through
    // An assignment that released its old text before copying would read freed memory here,
    // because source and target are the same record.
    c = same;
    EXPECT_STREQ(a.project_preferences, c.project_preferences);

    APP_INIT_DATA empty;
    // Assigning from a record without preferences must give null, not keep the earlier text.
    c = empty;
    EXPECT_EQ(nullptr, c.project_preferences);
    EXPECT_EQ(written(empty), written(c));
}

TEST(AppInitData, ClearResetsNumbersTextsAndNestedRecords) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse_fixture(a));
    // clear() sets the pointer to null without freeing the text, so the test keeps the address and
    // frees it itself afterwards. If clear() came to free it, the free() below would be a second
    // one.
    char* prefs = a.project_preferences;
    a.clear();
    free(prefs);
    EXPECT_EQ(nullptr, a.project_preferences);
    EXPECT_STREQ("", a.user_name);
    EXPECT_EQ(0, a.slot);
    EXPECT_EQ(0, a.shm_key);
    EXPECT_EQ(-1, a.gpu_device_num);
    EXPECT_EQ(-1, a.gpu_opencl_dev_index);
    // 0 after clear(), in contrast to the 1 that a parse of an empty element gives.
    EXPECT_DOUBLE_EQ(0, a.fraction_done_end);
    EXPECT_EQ(0, a.host_info.p_ncpus);
    EXPECT_STREQ("", a.proxy_info.http_server_name);
    // The nested preferences return to their own defaults, which are not all zero.
    EXPECT_DOUBLE_EQ(100, a.global_prefs.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, a.global_prefs.max_bytes_sec_down);
}

// --- Logical file names ------------------------------------------------------------------

TEST(ResolveFilename, ASoftLinkFileNamesItsTarget) {
    TEMP_DIR dir;
    std::string in = dir.file("in.txt");
    // The file's content is the link: its first line names the target. The test never creates that
    // target, so the name has to be returned as text without the file being there. Both forms,
    // with a char buffer and with a std::string, must agree.
    write_text(in, "<soft_link>../../projects/p/in_1.txt</soft_link>\n");
    char physical[256];
    EXPECT_EQ(0, zelto_resolve_filename(in.c_str(), physical, sizeof(physical)));
    EXPECT_STREQ("../../projects/p/in_1.txt", physical);
    std::string s;
    EXPECT_EQ(0, zelto_resolve_filename_s(in.c_str(), s));
    EXPECT_EQ("../../projects/p/in_1.txt", s);
}

TEST(ResolveFilename, ARealSymbolicLinkIsLeftAlone) {
    TEMP_DIR dir;
    // The target itself looks like a soft-link file. If the resolver read through the symbolic
    // link, the result would be "elsewhere"; the expected result is the link's own path.
    write_text(dir.file("target.txt"), "<soft_link>elsewhere</soft_link>\n");
    std::string link = dir.file("in.txt");
    ASSERT_EQ(0, symlink(dir.file("target.txt").c_str(), link.c_str()));
    char physical[256];
    EXPECT_EQ(0, zelto_resolve_filename(link.c_str(), physical, sizeof(physical)));
    EXPECT_EQ(link, physical);
    std::string s;
    EXPECT_EQ(0, zelto_resolve_filename_s(link.c_str(), s));
    EXPECT_EQ(link, s);
}

TEST(ResolveFilename, OtherFilesResolveToThemselves) {
    TEMP_DIR dir;
    struct CASE {
        const char* name;
        const char* content;  // null: no file
    };
    // Four ways not to be a soft link: the tag stands on the second line, the file is empty, it
    // does not exist, or the closing tag is missing. Each returns 0 with the name unchanged, so a
    // missing file is not an error at this level.
    const CASE cases[] = {
        {"plain.txt", "just data\n<soft_link>not on the first line</soft_link>\n"},
        {"empty.txt", ""},
        {"missing.txt", nullptr},
        {"unclosed.txt", "<soft_link>no closing tag\n"},
    };
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        if (c.content) write_text(path, c.content);
        char physical[256];
        // The case name is added to the message because the loop shares these lines between all
        // cases.
        EXPECT_EQ(0, zelto_resolve_filename(path.c_str(), physical, sizeof(physical))) << c.name;
        EXPECT_EQ(path, physical) << c.name;
        std::string s;
        EXPECT_EQ(0, zelto_resolve_filename_s(path.c_str(), s)) << c.name;
        EXPECT_EQ(path, s) << c.name;
    }
}

TEST(ResolveFilename, NullNamesFailAndLongNamesAreCutToTheBuffer) {
    char physical[8];
    EXPECT_EQ(ERR_NULL_POINTER, zelto_resolve_filename(nullptr, physical, sizeof(physical)));
    std::string s;
    EXPECT_EQ(ERR_NULL_POINTER, zelto_resolve_filename_s(nullptr, s));
    // Eight bytes hold seven characters and the terminating zero, so the path is cut to "/no/suc".
    // The call still returns 0, so the return value does not tell a caller that the name was cut.
    EXPECT_EQ(0, zelto_resolve_filename("/no/such/long/name", physical, sizeof(physical)));
    EXPECT_STREQ("/no/suc", physical);

    TEMP_DIR dir;
    std::string in = dir.file("in");
    write_text(in, "<soft_link>a_rather_long_target</soft_link>\n");
    char big[256];
    // Passes 10 although the buffer is larger, to show that the given length counts: nine
    // characters of the link's target and the terminating zero.
    EXPECT_EQ(0, zelto_resolve_filename(in.c_str(), big, 10));
    EXPECT_STREQ("a_rather_", big);
}

// The scheme and the trailing slash are dropped, and the slash inside the URL becomes an
// underscore.
TEST(UrlToProjectDir, IsTheEscapedUrlUnderProjects) {
    char dir[256];
    url_to_project_dir("http://abc.example.org/vbox/", dir);
    EXPECT_STREQ("projects/abc.example.org_vbox", dir);
    // Twelve bytes leave room for eleven characters: the nine of "projects/" and the first two of
    // the host name.
    char small[12];
    url_to_project_dir("http://abc.example.org/vbox/", small, sizeof(small));
    EXPECT_STREQ("projects/ab", small);
}

}  // namespace
