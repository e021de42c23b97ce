// The job description: every setting, defaults, unknown content reported, soft links followed.
#include "job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "error_numbers.h"
#include "vbox_fixture.h"

// Each test puts a job file in the current directory, parses it into the inherited vm, then checks
// the return code, the fields and what was written to stderr.
class JobFile : public VBOX_TEST {
protected:
    std::string log;

    void use_fixture(const std::string& fixture) {
        write_text(JOB_FILENAME, read_text(unit_data_path("job/" + fixture)));
    }
    // Parses without a problem list, so a refused value goes to stderr as an unexpected tag. The
    // log is replaced on each call, so after two parses it holds only the second one's output.
    int parse() {
        int r = 0;
        log = stderr_of([&] { r = parse_job_file(vm); });
        return r;
    }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

TEST_F(JobFile, EveryTagReachesItsField) {
    use_fixture("full.xml");
    ASSERT_EQ(0, parse()) << log;
    EXPECT_EQ("Linux26_64", vm.os_name);
    EXPECT_EQ("2048", vm.memory_size_mb);
    EXPECT_EQ("sata", vm.vm_disk_controller_type);
    EXPECT_EQ("IntelAhci", vm.vm_disk_controller_model);
    EXPECT_EQ(3600, vm.job_duration);
    // The fraction shows that the interval is not cut to whole seconds; 900.5 is exact in binary,
    // so plain equality is enough.
    EXPECT_EQ(900.5, vm.minimum_checkpoint_interval);
    EXPECT_EQ("shared/progress.txt", vm.fraction_done_filename);
    EXPECT_TRUE(vm.enable_varn_dataformat);
    EXPECT_TRUE(vm.enable_network);
    EXPECT_TRUE(vm.enable_shared_directory);
    EXPECT_TRUE(vm.enable_floppyio);
    EXPECT_TRUE(vm.enable_cache_disk);
    EXPECT_TRUE(vm.enable_isocontextualization);
    EXPECT_TRUE(vm.enable_remotedesktop);
    EXPECT_EQ(80, vm.pf_guest_port);
    EXPECT_EQ(8080, vm.pf_host_port);
    EXPECT_EQ((std::vector<std::string>{"input_1.txt", "input_2.txt"}), vm.copy_to_shared);
    EXPECT_EQ((std::vector<std::string>{"a.xml", "b.xml"}), vm.trickle_trigger_files);
    EXPECT_EQ("done.txt", vm.completion_trigger_file);
    // An empty log means that no tag in the fixture was unknown and no value was refused.
    EXPECT_EQ("", log);
}

TEST_F(JobFile, EmptyJobKeepsEveryDefault) {
    // Never parsed into, so it gives the default name to compare with at the end.
    VBOX_VM fresh;
    use_fixture("empty.xml");
    ASSERT_EQ(0, parse());
    EXPECT_EQ("ide", vm.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", vm.vm_disk_controller_model);
    EXPECT_EQ(600, vm.minimum_checkpoint_interval);
    EXPECT_EQ(0, vm.job_duration);
    // The flags are joined so that a single one left on fails the check.
    EXPECT_FALSE(vm.enable_network || vm.enable_floppyio || vm.enable_shared_directory ||
                 vm.enable_cache_disk || vm.enable_isocontextualization ||
                 vm.enable_remotedesktop || vm.enable_varn_dataformat);
    EXPECT_TRUE(vm.copy_to_shared.empty());
    EXPECT_EQ(fresh.os_name, vm.os_name);
}

TEST_F(JobFile, BooleanForms) {
    struct CASE {
        const char* element;
        bool expected;
    };
    // An element without content switches the flag on, and a number does so when it is not zero: 7
    // counts as true, 0 as false.
    const CASE cases[] = {{"<enable_network/>", true},
                          {"<enable_network>1</enable_network>", true},
                          {"<enable_network>7</enable_network>", true},
                          {"<enable_network>0</enable_network>", false}};
    for (const CASE& c : cases) {
        // Starts from the opposite value, so a parser that leaves the field alone fails every
        // case. For the 0 case this means that a flag already on must be switched off.
        vm.enable_network = !c.expected;
        write_text(JOB_FILENAME, std::string("<vbox_job>") + c.element + "</vbox_job>");
        ASSERT_EQ(0, parse());
        EXPECT_EQ(c.expected, vm.enable_network) << c.element;
    }
}

TEST_F(JobFile, UnknownTagsAndStrayTextAreReportedAndPassedOver) {
    use_fixture("unexpected.xml");
    // 5 differs from the default of 0, so finding it again afterwards shows that the refused value
    // neither overwrote nor reset the field.
    vm.job_duration = 5;
    // Starts on, so the false found at the end has to come from the parser.
    vm.enable_floppyio = true;
    EXPECT_EQ(0, parse());
    EXPECT_TRUE(logged(" parse_job_file(): unexpected tag foo\n")) << log;
    EXPECT_TRUE(logged(" parse_job_file(): unexpected text 1\n")) << log;
    // The end tag of an unknown element is reported as a tag of its own, with the slash in its
    // name.
    EXPECT_TRUE(logged(" parse_job_file(): unexpected tag /foo\n")) << log;
    EXPECT_TRUE(logged(" parse_job_file(): unexpected text stray words\n")) << log;
    // A number with trailing letters is refused by its reader and kept out of the field.
    EXPECT_TRUE(logged(" parse_job_file(): unexpected tag job_duration\n")) << log;
    EXPECT_EQ(5, vm.job_duration);
    // Settings after the unknown ones are still read.
    EXPECT_TRUE(vm.enable_network);
    EXPECT_FALSE(vm.enable_floppyio);
}

TEST_F(JobFile, TruncatedFileIsASyntaxErrorButKeepsWhatWasRead) {
    use_fixture("truncated.xml");
    EXPECT_EQ(ERR_XML_SYNTAX, parse());
    // Fields are filled as their tags are read, so those before the cut keep their values although
    // the call fails. A caller has to look at the return code, not at the fields, to know whether
    // the file was whole.
    EXPECT_EQ("Linux26", vm.os_name);
    EXPECT_EQ("512", vm.memory_size_mb);
}

TEST_F(JobFile, WrongRootIsASyntaxError) {
    use_fixture("wrong_root.xml");
    EXPECT_EQ(ERR_XML_SYNTAX, parse());
    // Nothing is taken from a file whose root element is a different one.
    EXPECT_EQ("", vm.os_name);
}

TEST_F(JobFile, MissingFileCannotBeOpened) {
    // No job file is written first; the test depends on the fixture's directory not holding one.
    EXPECT_EQ(ERR_FOPEN, parse());
    EXPECT_TRUE(logged(" can't open job file vbox_job.xml\n")) << log;
}

TEST_F(JobFile, SoftLinkFileStandsForTheProjectFile) {
    ASSERT_EQ(0, mkdir("projects", 0755));
    ASSERT_EQ(0, mkdir("projects/p", 0755));
    write_text("projects/p/job_1.xml", "<vbox_job><os_name>FromProject</os_name></vbox_job>\n");
    // The path in the link is followed from the current directory, where the project file was just
    // written.
    write_text(JOB_FILENAME, "<soft_link>projects/p/job_1.xml</soft_link>\n");
    ASSERT_EQ(0, parse()) << log;
    EXPECT_EQ("FromProject", vm.os_name);
}

TEST_F(JobFile, SoftLinkToAMissingFileNamesThatFile) {
    write_text(JOB_FILENAME, "<soft_link>../../projects/p/job_1.xml</soft_link>\n");
    EXPECT_EQ(ERR_FOPEN, parse());
    // The message gives the path the link points to, not the name of the link file, which does
    // exist.
    EXPECT_TRUE(logged(" can't open job file ../../projects/p/job_1.xml\n")) << log;
}

// One row of the table below. A code other than 0 also makes the loop leave the root element open,
// which is what provokes the syntax error.
struct PROBLEM_CASE {
    const char* content;                // between <vbox_job> and </vbox_job>
    int code;                           // of parse_job_file
    std::vector<std::string> problems;  // collected by parsing, then by check_job_settings
};

TEST_F(JobFile, SettingsTheJobCannotRunWithAreEachNamed) {
    // The two required settings, put in front of rows about other tags so that those rows do not
    // also report missing ones.
    const std::string base = "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>";
    // Lists are compared whole, so order and repeats count. A value too large for its field is
    // treated like one that is not a number: 99999999999 does not fit a 32-bit int and gives the
    // same message as http. An element without content is no number either, as the job_duration
    // row shows, though it is a valid way to switch on a flag.
    const PROBLEM_CASE cases[] = {
        {"", 0,
         {"required tag <os_name> is missing or empty",
          "required tag <memory_size_mb> is missing or empty"}},
        {"<os_name>Linux26</os_name>", 0, {"required tag <memory_size_mb> is missing or empty"}},
        {"<os_name/><memory_size_mb>512</memory_size_mb>", 0,
         {"required tag <os_name> is missing or empty"}},
        {"<os_name>Linux26</os_name><memory_size_mb>2GB</memory_size_mb>", 0,
         {"<memory_size_mb> must be a whole number of megabytes, not '2GB'"}},
        {"<os_name>Linux26</os_name><memory_size_mb>-512</memory_size_mb>", 0,
         {"<memory_size_mb> must be a whole number of megabytes, not '-512'"}},
        {"<job_duration>60s</job_duration>", 0, {"<job_duration> must be a number"}},
        {"<minimum_checkpoint_interval>ten</minimum_checkpoint_interval>", 0,
         {"<minimum_checkpoint_interval> must be a number"}},
        {"<job_duration/>", 0, {"<job_duration> must be a number"}},
        {"<pf_guest_port>http</pf_guest_port>", 0, {"<pf_guest_port> must be a number"}},
        {"<pf_host_port>99999999999</pf_host_port>", 0, {"<pf_host_port> must be a number"}},
        {"<enable_network>yes</enable_network>", 0, {"<enable_network> must be a number"}},
        // Two bad values: both named, each once.
        {"<job_duration>x</job_duration><pf_guest_port>y</pf_guest_port>", 0,
         {"<job_duration> must be a number", "<pf_guest_port> must be a number"}},
        // Good values give nothing to report; a truncated file keeps its own code.
        {"<job_duration>3600</job_duration><enable_network/>", 0, {}},
        {"<job_duration>bad</job_duration>", ERR_XML_SYNTAX,
         {"<job_duration> must be a number"}},
    };
    for (const PROBLEM_CASE& c : cases) {
        // A new object for each row, so that a name or size read in one row cannot hide that it is
        // missing in the next.
        VBOX_VM fresh;
        std::string content = c.content;
        // The base is added only when the row is not empty and mentions neither required tag. The
        // row with only job_duration gets it; the empty row and the one with only os_name do not,
        // so their missing tags are reported.
        bool whole_base = content.find("os_name") == std::string::npos &&
                          content.find("memory_size_mb") == std::string::npos && !content.empty();
        std::string inner = (whole_base ? base : "") + content;
        // With code 0 the root element is closed; otherwise the text ends inside it and parsing
        // returns ERR_XML_SYNTAX.
        write_text(JOB_FILENAME, "<vbox_job>" + inner + (c.code ? "" : "</vbox_job>"));
        std::vector<std::string> problems;
        int r = 0;
        log = stderr_of([&] { r = parse_job_file(fresh, &problems); });
        EXPECT_EQ(c.code, r) << inner;
        // The settings are checked only after a full parse, so a truncated file reports just what
        // parsing itself collected.
        if (r == 0) check_job_settings(fresh, problems);
        EXPECT_EQ(c.problems, problems) << inner;
        // A refused value is this one problem, not also an unexpected tag and its end tag.
        EXPECT_EQ(std::string::npos, log.find("unexpected tag")) << inner << "\n" << log;
    }
}

TEST_F(JobFile, ManyBadValuesGiveABoundedList) {
    std::string inner = "<os_name>L</os_name><memory_size_mb>1</memory_size_mb>";
    for (int i = 0; i < 1000; i++) inner += "<job_duration>x</job_duration>";
    write_text(JOB_FILENAME, "<vbox_job>" + inner + "</vbox_job>");
    std::vector<std::string> problems;
    int r = 0;
    log = stderr_of([&] { r = parse_job_file(vm, &problems); });
    EXPECT_EQ(0, r);
    // Of the 1000 refused values 20 are kept. The rest are dropped without a word in the log, and
    // the parse still succeeds.
    EXPECT_EQ(20u, problems.size());
    EXPECT_EQ("", log);
}

TEST_F(JobFile, WithoutAProblemListABadValueIsAnUnexpectedTagAsBefore) {
    write_text(JOB_FILENAME, "<vbox_job><job_duration>60s</job_duration></vbox_job>");
    EXPECT_EQ(0, parse());
    EXPECT_TRUE(logged(" parse_job_file(): unexpected tag job_duration\n")) << log;
}

// A job file that is a FIFO (or a link to one, perhaps through the project's soft-link file)
// is refused at once, never waited on. Each case runs in a child with a watchdog alarm, so a
// blocking open shows as a failed child rather than a hung test.
TEST_F(JobFile, FifoJobFileIsRefusedWithoutBlocking) {
    // Each function creates the job file for its case. An ASSERT that fails inside one returns
    // from that function only, so the loop would still go on to parse.
    struct CASE {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"fifo", [] { ASSERT_EQ(0, mkfifo(JOB_FILENAME, 0600)); }},
        {"link to a fifo", [this] { ASSERT_EQ(0, symlink(slot.file("fifo").c_str(), JOB_FILENAME)); }},
        {"soft-link file naming a fifo",
         [this] { write_text(JOB_FILENAME, "<soft_link>" + slot.file("fifo") + "</soft_link>\n"); }},
    };
    for (const CASE& c : cases) {
        // Clears what the previous case left, since mkfifo and symlink fail on a name that exists.
        // On the first pass there may be nothing to remove, so the results are ignored.
        unlink(JOB_FILENAME);
        unlink("fifo");
        // The same file that the two linking cases reach through slot.file, so the current
        // directory has to be the slot.
        ASSERT_EQ(0, mkfifo("fifo", 0600));
        c.make();
        // The child exits with 0 only for ERR_FOPEN. If the alarm fires, SIGALRM ends the child by
        // signal, which ExitedWithCode does not accept. The empty pattern puts no condition on the
        // child's stderr.
        EXPECT_EXIT(
            {
                alarm(5);
                _exit(parse_job_file(vm) == ERR_FOPEN ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
}

// 200 unknown nested elements and stray texts: ten lines of each kind, then one count line.
TEST_F(JobFile, RepeatedWarningsAreCappedWithACount) {
    std::string body = "<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n";
    // Each round gives three unexpected tags (the start tag, y and the end tag) and one stray
    // text. 100 rounds make 300 tags and 100 texts; with ten of each shown, 290 and 90 remain for
    // the count lines.
    for (int i = 0; i < 100; i++) body += "<x" + std::to_string(i) + "><y/></x" + std::to_string(i) + ">stray\n";
    write_text(JOB_FILENAME, body + "</vbox_job>\n");
    ASSERT_EQ(0, parse());
    EXPECT_EQ("512", vm.memory_size_mb);
    // Counts matches by searching again from one character after the start of the last one.
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    };
    // The closing count line has its number right after the colon, so it does not match this text
    // and is not counted.
    EXPECT_EQ(10, count("parse_job_file(): unexpected tag ")) << log;
    EXPECT_EQ(10, count("parse_job_file(): unexpected text ")) << log;
    EXPECT_TRUE(logged(" parse_job_file(): 290 more unexpected tags not shown\n")) << log;
    EXPECT_TRUE(logged(" parse_job_file(): 90 more unexpected texts not shown\n")) << log;
    EXPECT_LT(log.size(), 3000u);
}

// For a person's report each unknown element is one name, whatever it holds, and nothing is
// logged; what start-up reads is read the same.
TEST_F(JobFile, NotesNameEachUnknownElementOnceWithoutLogging) {
    write_text("job.xml",
               "<vbox_job>\n"
               "<enable_netwrok>1</enable_netwrok>\n"
               "<foo a=\"1\"><foo>x</foo><os_name>Linux26</os_name>text</foo>\n"
               "<bar/>\n"
               "<enable_netwrok/>\n"
               "stray words\n"
               "</baz>\n"
               "<memory_size_mb>512</memory_size_mb>\n"
               "</vbox_job>\n");
    JOB_FILE_NOTES notes;
    std::vector<std::string> problems;
    // Not a value that means success, so the 0 checked below has to come from the call.
    int r = -1;
    log = stderr_of([&] { r = parse_job_file_named("job.xml", vm, &problems, &notes); });
    EXPECT_EQ(0, r);
    EXPECT_EQ("", log);
    // Names stand in order of first appearance. The second enable_netwrok and the foo nested in
    // foo add nothing, while an end tag that closes nothing is listed with its slash.
    EXPECT_EQ((std::vector<std::string>{"enable_netwrok", "foo", "bar", "/baz"}), notes.unknown_tags);
    // The texts inside foo, x and text, belong to that unknown element and are not listed.
    EXPECT_EQ((std::vector<std::string>{"stray words"}), notes.stray_texts);
    // A setting inside an unknown element still counts, as it does at start-up.
    EXPECT_EQ("Linux26", vm.os_name);
    EXPECT_EQ("512", vm.memory_size_mb);
    EXPECT_TRUE(problems.empty());

    // The same file read without notes: the settings come out alike, but the unknown tags go to
    // the log again.
    VBOX_VM again;
    log = stderr_of([&] { r = parse_job_file_named("job.xml", again); });
    EXPECT_EQ("Linux26", again.os_name);
    EXPECT_TRUE(logged(" parse_job_file(): unexpected tag enable_netwrok\n")) << log;
}

TEST_F(JobFile, NotesAreBounded) {
    std::string body = "<vbox_job>";
    // Every name is different, so leaving out repeats cannot keep the list short; only the limit
    // can. No element is closed, so they also nest 5000 deep.
    for (int i = 0; i < 5000; i++) body += "<open" + std::to_string(i) + ">";
    write_text("job.xml", body);
    JOB_FILE_NOTES notes;
    // Notes alone, without a problem list, are enough to keep the log empty.
    log = stderr_of([&] { parse_job_file_named("job.xml", vm, nullptr, &notes); });
    EXPECT_EQ(static_cast<size_t>(JOB_FILE_NOTES_MAX), notes.unknown_tags.size());
    EXPECT_EQ("", log);
}
