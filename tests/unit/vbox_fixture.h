// Shared set-up of the VM controller's unit tests: a VBOX_VM on a scripted runner and a virtual
// clock, working in a fresh slot directory (the current directory during the test), with
// init data the test controls, and helpers for the reference samples.
#ifndef HAVREL_TESTS_VBOX_FIXTURE_H
#define HAVREL_TESTS_VBOX_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_ipc.h"
#include "clock.h"
#include "test_support.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

// The text of a sample in tests/data/vbox-reference (e.g. "80-session-locked-...").
inline std::string vbox_sample(const std::string& name) {
    return read_text(std::string(HAVREL_VBOX_REFERENCE_DIR) + "/" + name);
}

class VBOX_TEST : public ::testing::Test {
protected:
    TEMP_DIR slot;
    std::string old_cwd;
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK scoped_clock{clock};
    SCRIPTED_VBOX_RUNNER runner;
    APP_INIT_DATA aid;
    VBOX_VM vm{&runner};
    const std::string name = "zelto_0123456789abcdef";

    void SetUp() override {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
        ASSERT_EQ(0, chdir(slot.path().c_str()));
        // The slot as getcwd reports it (TMPDIR may lie behind a symbolic link).
        slot_dir = getcwd(buf, sizeof(buf)) ? buf : slot.path();
        aid.slot = 7;
        aid.major_version = 8;
        aid.minor_version = 0;
        aid.release = 2;
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s",
                 "fpu sse2 vmx avx");
        vm.init_data_source = [this](APP_INIT_DATA* out) {
            *out = aid;
            return 0;
        };
        vm.vm_registered_name = name;
        vm.vm_name = name;
        vm.image_filename = "vm_image.vdi";
        vm.virtualbox_version = "7.2.4r170995";
        VBOX_VM::previous_vm_state = "poweroff";
    }

    void TearDown() override {
        if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
    }

    std::string slot_dir;

    std::string in_slot(const std::string& file) const { return slot_dir + "/" + file; }

    // The VM log VirtualBox would write in the VM folder.
    void write_vm_log(const std::string& text) {
        std::string dir = slot.path() + "/" + name;
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/Logs").c_str(), 0755);
        write_text(dir + "/Logs/VBox.log", text);
    }

    // Runs fn with standard error captured and returns what was written.
    template <typename FN>
    std::string stderr_of(FN fn) {
        ::testing::internal::CaptureStderr();
        fn();
        return ::testing::internal::GetCapturedStderr();
    }

    // Runs fn (returning an int) with standard error captured into `log`; returns its result.
    template <typename FN>
    int logged(FN fn) {
        int rc = 0;
        log = stderr_of([&] { rc = fn(); });
        return rc;
    }
    std::string log;

    // The recorded runs, each as one string of blank-separated arguments (for readable
    // comparisons where no argument holds a blank).
    std::vector<std::string> joined_calls() const {
        std::vector<std::string> r;
        for (auto& c : runner.calls) {
            std::string s;
            for (auto& a : c) s += (s.empty() ? "" : " ") + a;
            r.push_back(s);
        }
        return r;
    }
};

#endif
