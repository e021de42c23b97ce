// SIGKILL while the checkpoint is being written: a child process does nothing but write
// checkpoints, each one different, and reports each completed write in memory it shares with
// the test. The test kills it at a random moment after its first completed write, so every
// kill lands while writes go on, however slowly the child runs. After each kill
// vbox_checkpoint.txt must hold the last write the child completed or the one it was making:
// never empty, torn, missing or older.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <random>
#include <string>

#include "checkpoint.h"
#include "test_support.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

namespace {

const int KILLS = 60;

// The line write_checkpoint makes for step n.
std::string line_for(int n) {
    char buf[128];
    snprintf(buf, sizeof(buf), "%f %f %d %d\n", n * 1.5, n * 0.25, 40000 + n % 20000, n);
    return buf;
}

// Parses a whole checkpoint file back to its step; -1 when it is not exactly one such line.
int step_of(const std::string& text) {
    double et, ct;
    int pf, rd;
    char extra;
    if (sscanf(text.c_str(), "%lf %lf %d %d%c", &et, &ct, &pf, &rd, &extra) != 5 || extra != '\n')
        return -1;
    return text == line_for(rd) ? rd : -1;
}

// The step of the child's last completed write, kept where the test reads it after the kill.
[[noreturn]] void write_for_ever(int from, std::atomic<int>* completed) {
    SCRIPTED_VBOX_RUNNER runner;
    VBOX_VM vm(&runner);
    for (int n = from;; n++) {
        vm.pf_host_port = 40000 + n % 20000;
        vm.rd_host_port = n;
        if (write_checkpoint(n * 1.5, n * 0.25, vm) != 0) _exit(2);
        completed->store(n);
    }
}

// Works in `dir` for the life of the object.
class IN_DIRECTORY {
public:
    explicit IN_DIRECTORY(const std::string& dir) {
        char buf[4096];
        old = getcwd(buf, sizeof(buf)) ? buf : "/";
        entered = chdir(dir.c_str()) == 0;
    }
    ~IN_DIRECTORY() {
        if (chdir(old.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old;
    }
    bool entered;

private:
    std::string old;
};

void sleep_microseconds(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

TEST(CheckpointCrash, KilledWriterLeavesTheOldOrTheNewCompleteLine) {
    TEMP_DIR dir;
    IN_DIRECTORY in_dir(dir.path());
    ASSERT_TRUE(in_dir.entered);
    write_text(CHECKPOINT_FILENAME, line_for(0));
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    std::atomic<int>* completed = new (shared) std::atomic<int>(0);
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay(0, 5000);  // microseconds
    int last = 0;
    for (int kill_no = 0; kill_no < KILLS; kill_no++) {
        completed->store(last);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) write_for_ever(last + 1, completed);
        // The first write of this child has completed: from here on writes are under way.
        bool writing = wait_until([&] { return completed->load() > last; }, 60);
        if (writing) sleep_microseconds(delay(random));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(writing) << "the writer completed no write within a minute";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        ASSERT_TRUE(file_present(CHECKPOINT_FILENAME)) << "missing after kill " << kill_no;
        std::string text = read_text(CHECKPOINT_FILENAME);
        int step = step_of(text);
        int done = completed->load();
        // The last completed write, or the next one if the kill came after its rename.
        ASSERT_TRUE(step == done || step == done + 1)
            << "kill " << kill_no << " after write " << done << " left \"" << text << "\"";
        last = step;
    }
    munmap(shared, sizeof(std::atomic<int>));
}
