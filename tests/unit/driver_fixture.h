// Shared set-up of the wrapper driver's unit tests: the VM controller's fixture (slot directory
// as the current directory, scripted runner, virtual clock) plus the runtime's state reset and
// a message block in memory playing the client's side, the driver's globals reset, and a
// scripted VM whose state the test (or scripted commands) changes.
#ifndef HAVREL_TESTS_DRIVER_FIXTURE_H
#define HAVREL_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ending.h"
#include "havrel.h"
#include "runtime_state.h"
#include "shmem.h"
#include "triggers.h"
#include "vbox_fixture.h"
#include "zelto_api.h"

inline void PrintTo(const ENDING& e, std::ostream* os) { *os << e.describe(); }

class DRIVER_TEST : public VBOX_TEST {
protected:
    SHARED_BLOCK block = {};
    APP_CLIENT_SHM shm;
    // What `showvminfo <name> --machinereadable` reports.
    std::string vm_state = "running";
    bool vm_known = true;
    SCRIPTED_VBOX_RUNNER::ENTRY* state_entry = nullptr;

    void SetUp() override {
        VBOX_TEST::SetUp();
        zelto_runtime::reset_for_test();
        elapsed_time = 0;
        trickle_period = 0;
        completion_detect_time = 0;
        last_trickle_report_time = 0;
        attach_client();
        script_vm(name);
    }

    void TearDown() override {
        // The block and its handle belong to this fixture, not to the runtime's reset.
        zelto_runtime::app_client_shm = nullptr;
        zelto_runtime::reset_for_test();
        VBOX_TEST::TearDown();
    }

    // The runtime talks to a client: status and trickle notices land in `block`.
    void attach_client() {
        shm.block = &block;
        zelto_runtime::app_client_shm = &shm;
        zelto_runtime::standalone = false;
    }
    void go_standalone() {
        zelto_runtime::app_client_shm = nullptr;
        zelto_runtime::standalone = true;
    }
    // Takes the waiting message of a channel ("" when none), as the client would.
    static std::string take(MSG_CHANNEL& channel) {
        char buf[MSG_CHANNEL_TEXT_SIZE];
        return channel.get_msg(buf) ? std::string(buf) : std::string();
    }

    // words(text) with the VM's name as the second argument.
    std::vector<std::string> vm_args(const std::string& text) { return vm_args(text, name); }
    static std::vector<std::string> vm_args(const std::string& text, const std::string& vm_name) {
        std::vector<std::string> w = words(text);
        w.insert(w.begin() + 1, vm_name);
        return w;
    }

    // A VM that behaves: its state answers follow vm_state; pause, resume and power-off
    // change it as VirtualBox would.
    void script_vm(const std::string& vm_name) {
        SCRIPTED_VBOX_RUNNER::ENTRY& e =
            runner.expect(vm_args("showvminfo --machinereadable", vm_name), "", -1);
        state_entry = &e;
        e.effect = [this, &e, vm_name] {
            e.output = vm_known ? "name=\"" + vm_name + "\"\nVMState=\"" + vm_state + "\"\n"
                                : vbox_sample("40-showvminfo-unknown-vm-5.2-linux.txt");
        };
        runner.expect(vm_args("controlvm pause", vm_name), "", -1).effect = [this] {
            vm_state = "paused";
        };
        runner.expect(vm_args("controlvm resume", vm_name), "", -1).effect = [this] {
            vm_state = "running";
        };
        runner.expect(vm_args("controlvm poweroff", vm_name), "", -1).effect = [this] {
            vm_state = "poweroff";
        };
    }

    // The init data the runtime rereads on a preference change.
    void write_init_data(const std::string& inner) {
        write_text(slot.file("init_data.xml"), "<app_init_data>\n" + inner + "</app_init_data>\n");
    }

    // The VM log VirtualBox writes, with a process line.
    void write_running_vm_log(const std::string& extra = "") {
        write_vm_log("00:00:00.553884 Process ID: 4711\n" + extra);
    }

    bool powered_off() const { return powered_off(name); }
    bool powered_off(const std::string& vm_name) const {
        return runner.count({"controlvm", vm_name, "poweroff"}) > 0;
    }
    bool cleaned_up() const { return cleaned_up(name); }
    bool cleaned_up(const std::string& vm_name) const {
        return runner.count({"unregistervm", vm_name, "--delete"}) > 0;
    }
};

#endif
