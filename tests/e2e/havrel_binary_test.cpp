// The shipped binary itself: --help and --version answered at once without touching the
// directory, a binary that needs no shared library when built static, and a crash report
// that still names the frames of every thread in it.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include "clock.h"
#include "havrel_scenario.h"

extern char** environ;

namespace {

struct RUN_OUTPUT {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the real havrel in `dir` with `args`, stdout and stderr into files outside `dir`.
RUN_OUTPUT run_havrel_in(const std::string& dir, const std::vector<std::string>& args) {
    TEMP_DIR outputs;
    std::vector<std::string> strings = {HAVREL_BIN};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputs.file("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, outputs.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    RUN_OUTPUT r;
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    r.status = wait_exit_status(pid);
    r.out = read_text(outputs.file("out"));
    r.err = read_text(outputs.file("err"));
    return r;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

struct INFO_CASE {
    const char* name;
    std::vector<std::string> args;
    const char* expected_start;  // what stdout begins with
};

class InfoOptionTest : public ::testing::TestWithParam<INFO_CASE> {};

TEST_P(InfoOptionTest, AnswersAtOnceAndLeavesTheDirectoryAlone) {
    TEMP_DIR dir;
    REAL_CLOCK clock;
    double start = clock.now();
    RUN_OUTPUT r = run_havrel_in(dir.path(), GetParam().args);
    // The runtime would wait 35 s for a lock or a client; this must not start it at all.
    EXPECT_LT(clock.now() - start, 5);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find(GetParam().expected_start)) << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(entries(dir.path()).empty()) << entries(dir.path()).front();
}

INSTANTIATE_TEST_SUITE_P(
    Options, InfoOptionTest,
    ::testing::Values(INFO_CASE{"Version", {"--version"}, "havrel 7.5.26096\n"},
                      INFO_CASE{"Help", {"--help"}, "Usage: havrel [--trickle SECONDS]"},
                      INFO_CASE{"ShortVersion", {"-V"}, "havrel 7.5.26096\n"},
                      INFO_CASE{"ShortHelp", {"-h"}, "Usage: havrel [--trickle SECONDS]"},
                      // Among the job options the client passes, after a consumed value.
                      INFO_CASE{"HelpAfterJobOptions",
                                {"--trickle", "60", "--register_only", "--help"},
                                "Usage: havrel"}),
    [](const ::testing::TestParamInfo<INFO_CASE>& info) { return info.param.name; });

// Started by hand where no job is, havrel says so in one line and leaves the directory as it
// was: no log, no trace, no temporary-exit file.
TEST(HavrelBinary, DirectoryWithoutAJobIsLeftAloneWithStatusTwo) {
    TEMP_DIR dir;
    write_text(dir.file("notes.txt"), "not a job\n");
    REAL_CLOCK clock;
    double start = clock.now();
    RUN_OUTPUT r = run_havrel_in(dir.path(), {"--trickle", "60", "unknown"});
    EXPECT_LT(clock.now() - start, 5);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("neither init_data.xml nor vbox_job.xml")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("havrel --help")) << r.err;
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
    EXPECT_EQ(std::vector<std::string>{"notes.txt"}, entries(dir.path()));
}

TEST(HavrelBinary, HelpNamesEveryJobOption) {
    TEMP_DIR dir;
    RUN_OUTPUT r = run_havrel_in(dir.path(), {"--help"});
    for (const char* option : {"--trickle SECONDS", "--nthreads COUNT", "--vmimage NUMBER",
                               "--register_only", "--help", "--version"}) {
        EXPECT_NE(std::string::npos, r.out.find(option)) << option;
    }
}

#ifdef HAVREL_STATIC_BUILD
// A static executable has no interpreter and no dynamic section: nothing for ld.so to load.
TEST(HavrelBinary, NeedsNoSharedLibrary) {
    std::string image = read_text(HAVREL_BIN);
    ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
    const Elf64_Ehdr* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    ASSERT_EQ(0, memcmp(eh->e_ident, ELFMAG, SELFMAG));
    ASSERT_LE(eh->e_phoff + eh->e_phnum * sizeof(Elf64_Phdr), image.size());
    const Elf64_Phdr* ph = reinterpret_cast<const Elf64_Phdr*>(image.data() + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++) {
        EXPECT_NE(PT_INTERP, ph[i].p_type) << "segment " << i;
        EXPECT_NE(PT_DYNAMIC, ph[i].p_type) << "segment " << i;
    }
}
#endif

// The process id in the prefix of the wrapper's start line.
int logged_pid(const HAVREL_SCENARIO& job) {
    std::vector<std::string> lines = job.logged("): havrel (");
    if (lines.empty()) return 0;
    size_t open = lines[0].find(" (");
    return open == std::string::npos ? 0 : atoi(lines[0].c_str() + open + 2);
}

TEST(HavrelBinary, CrashReportNamesTheFramesOfEveryThread) {
    HAVREL_SCENARIO job;
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>60</job_duration>"});
    job.write_guest({"log up", "sleep 60"});
    job.timeout = 40;
    job.script = {AWAIT_FIRST_PASS};
    // A signal handler cannot log it safely.
    job.expect_summary = false;
    job.start();
    ASSERT_TRUE(wait_until([&] { return job.was_logged("Checkpoint Interval is now"); }, 30))
        << job.explain();
    int pid = logged_pid(job);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGSEGV));
    CLIENT_TRANSCRIPT t = job.finish_started(30);
    EXPECT_EQ(193, t.exit_code) << job.explain(t);
    std::string log = job.stderr_text();
    EXPECT_NE(std::string::npos, log.find("SIGSEGV: segmentation violation")) << log;
    // The worker sleeps in the supervision loop, the timer thread in its own loop; both are
    // listed with their functions' names, read from the binary's own symbol table.
    EXPECT_NE(std::string::npos, log.find("Thread 0 (LWP ")) << log;
    EXPECT_NE(std::string::npos, log.find("Thread 1 (LWP ")) << log;
    EXPECT_NE(std::string::npos, log.find("supervise")) << log;
    EXPECT_NE(std::string::npos, log.find("timer_thread")) << log;
    EXPECT_NE(std::string::npos, log.find("main + ")) << log;
}

}  // namespace
