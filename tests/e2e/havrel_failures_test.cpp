// Ways a job fails: its VM powering off early or crashing, the guest or the host running out
// of memory, and a start that VirtualBox refuses, sorted by what the log of that very start
// says (hardware acceleration switched off, missing or held by another hypervisor, no host
// memory). The scenarios all run at once before the first test; each test checks one of them
// (or one table of them).
#include <gtest/gtest.h>

#include <memory>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

const std::vector<std::string> JOB = {"<os_name>Linux26</os_name>",
                                      "<memory_size_mb>128</memory_size_mb>",
                                      "<job_duration>60</job_duration>"};

void expect_logs_dumped(const HAVREL_SCENARIO& job) {
    int system = job.log_line("    Hypervisor System Log:");
    ASSERT_GE(system, 0);
    EXPECT_GT(job.log_line("    VM Execution Log:", system), system);
    EXPECT_GT(job.log_line("    VM Trace Log:", system), system);
}

// The finish code as logged, which the exit status must carry in its low 8 bits; 0 if none.
int logged_finish_code(const HAVREL_SCENARIO& job) {
    std::vector<std::string> lines = job.logged("called zelto_finish(");
    if (lines.size() != 1) return 0;
    return atoi(lines[0].c_str() + lines[0].find("zelto_finish(") + 13);
}

class FailuresTest : public SCENARIO_SUITE<FailuresTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) { job.write_job(JOB); }
};

typedef std::vector<std::unique_ptr<SCENARIO_PLAN<FailuresTest>>> PLANS;

struct STOP_CASE {
    const char* name;
    std::vector<std::string> guest;
    const char* state;  // what VirtualBox reports once the VM stopped
};

const STOP_CASE STOP_CASES[] = {
    {"GuestPowersOff", {"log bye", "sleep 3", "poweroff"}, "poweroff"},
    {"ProcessCrashes", {"log oops", "sleep 3", "crash 3"}, "aborted"},
};

void expect_premature_shutdown(const STOP_CASE& c, const HAVREL_SCENARIO& job,
                               const CLIENT_TRANSCRIPT& t) {
    EXPECT_TRUE(finished_with(job, t, 194));
    EXPECT_TRUE(ended_as(job, "premature-shutdown"));
    const std::string state = c.state;
    EXPECT_TRUE(job.was_logged(", new = '" + state + "')"));
    // Only a state outside the running and crashed ones is named as such.
    EXPECT_EQ(job.was_logged("VM is no longer is a running state. It is in '" + state + "'."),
              state == "poweroff");
    int premature = job.log_line("VM Premature Shutdown Detected.");
    ASSERT_GE(premature, 0);
    // Cleaned up first, then the logs, then the finish.
    EXPECT_LT(job.log_line("Removing VM from VirtualBox."), premature);
    EXPECT_GT(job.log_line("    Hypervisor System Log:"), premature);
    expect_logs_dumped(job);
    EXPECT_TRUE(runs_in_order(job.runs(), {{"unregistervm", job.vm_name(), "--delete"}}));
    EXPECT_FALSE(job.vm_registered());
    // Whatever state it ended in, nothing of the VM is left running.
    int pid = job.started_vm_pid();
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(process_alive(pid)) << "VM process " << pid;
}

const PLANS STOP_PLANS = [] {
    PLANS plans;
    for (const STOP_CASE& c : STOP_CASES) {
        const std::vector<std::string> guest = c.guest;
        plans.emplace_back(new SCENARIO_PLAN<FailuresTest>(c.name, {[guest](HAVREL_SCENARIO& job) {
            job.write_guest(guest);
            job.timeout = 45;
        }}));
    }
    return plans;
}();

TEST_F(FailuresTest, GuestShutdownAndCrashArePrematureShutdownsCleanedUpWith194) {
    for (size_t i = 0; i < STOP_PLANS.size(); i++) {
        check(*STOP_PLANS[i], [&](HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
            expect_premature_shutdown(STOP_CASES[i], job, t);
        });
    }
}

// The VM process stays, holding the VM's session, until it is powered off: the clean-up must
// power it off although VirtualBox no longer counts it as running.
const STOP_CASE GURU = {"GuruMeditation", {"sleep 3", "guru"}, "gurumeditation"};

const SCENARIO_PLAN<FailuresTest> GURU_PLAN("guru", {[](HAVREL_SCENARIO& job) {
    job.write_guest(GURU.guest);
    job.timeout = 45;
}});

TEST_F(FailuresTest, GuruMeditationIsAPrematureShutdownWhoseVmIsPoweredOffAndRemoved) {
    HAVREL_SCENARIO& job = scenario(GURU_PLAN);
    expect_premature_shutdown(GURU, job, last_run(GURU_PLAN));
    EXPECT_TRUE(runs_in_order(job.runs(), {{"controlvm", job.vm_name(), "poweroff"},
                                           {"unregistervm", job.vm_name(), "--delete"}}));
}

const SCENARIO_PLAN<FailuresTest> GUEST_OOM("guest_oom", {[](HAVREL_SCENARIO& job) {
    job.write_guest({"log loading", "sleep 1", "marker guest-oom", "sleep 60"});
}});

TEST_F(FailuresTest, GuestOutOfMemoryPowersTheVmOffAndFinishesWith205) {
    HAVREL_SCENARIO& job = scenario(GUEST_OOM);
    const CLIENT_TRANSCRIPT& t = last_run(GUEST_OOM);
    EXPECT_TRUE(finished_with(job, t, 205));
    EXPECT_TRUE(ended_as(job, "guest-out-of-memory"));
    int error = job.log_line("ERROR: VM reports there is not enough memory to finish the task.");
    ASSERT_GE(error, 0);
    EXPECT_GT(job.log_line("    Hypervisor System Log:", error), error);
    EXPECT_GT(job.log_line("Successfully powered off VM.", error), error);
    // Powered off, not removed.
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"controlvm", job.vm_name(), "poweroff"}), 1);
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
    EXPECT_EQ(job.vm_state(), "poweroff");
}

const SCENARIO_PLAN<FailuresTest> HOST_OOM("host_oom", {[](HAVREL_SCENARIO& job) {
    // Late enough for the wrapper to have seen the VM running.
    job.write_guest({"log busy", "sleep 3", "marker host-oom", "crash"});
}});

TEST_F(FailuresTest, HostOutOfMemoryWhileRunningMakesTheJobRetryLater) {
    HAVREL_SCENARIO& job = scenario(HOST_OOM);
    const CLIENT_TRANSCRIPT& t = last_run(HOST_OOM);
    EXPECT_TRUE(temporary_exit_with(t, "86400\nVM Hypervisor was unable to allocate enough memory.\n"));
    EXPECT_TRUE(ended_as(job, "host-out-of-memory"));
    int note = job.log_line("NOTE: VirtualBox has failed to allocate enough memory to continue.");
    ASSERT_GE(note, 0);
    EXPECT_EQ(job.log_line("  This might be a temporary problem and so this job will be "
                           "rescheduled for another time.",
                           note),
              note + 1);
    EXPECT_FALSE(job.was_logged("Premature Shutdown"));
    EXPECT_EQ(count_runs(job.runs(), {"unregistervm"}), 0);
    EXPECT_TRUE(job.vm_registered());
}

// ---- failed starts of a new VM

const char* const HARDWARE_ACCELERATION_NOTE[] = {
    "   NOTE: ZELTO has detected that your computer's processor supports hardware acceleration for",
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.",
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.",
    "    Please enable this feature in your computer's BIOS.",
    "    Intel calls it 'VT-x'",
    "    AMD calls it 'AMD-V'",
};

struct START_CASE {
    const char* name;
    const char* version;   // null: the simulator's default (7.2.4)
    const char* kind;      // the startvm fault
    const char* marker;    // what the VM log of the start holds
    const char* reason;    // temporary exit reason; null: the job is finished
    int finish_code;       // when finished: the code, or 0 for "the code of the start"
    const char* note;      // first line of the note logged, or null
    bool dumps_logs;
};

void expect_sorted(const START_CASE& c, const HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
    EXPECT_NE(read_text(job.slot_file("VBox.log")).find(c.marker), std::string::npos);
    EXPECT_TRUE(job.was_logged("Error in start VM for VM: "));
    EXPECT_TRUE(job.was_logged("VM failed to start."));
    EXPECT_FALSE(job.was_logged("must not run"));
    if (c.note) {
        EXPECT_TRUE(job.was_logged(c.note)) << c.note;
    }
    EXPECT_EQ(job.was_logged("    Hypervisor System Log:"), c.dumps_logs);
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"startvm", job.vm_name()}), 1);
    if (c.reason) {
        EXPECT_TRUE(temporary_exit_with(t, std::string("86400\n") + c.reason + "\n"));
        // Left for the next try: no cleanup.
        EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
        EXPECT_TRUE(job.vm_registered());
        return;
    }
    int code = logged_finish_code(job);
    EXPECT_NE(code, 0);
    if (c.finish_code) {
        EXPECT_EQ(code, c.finish_code);
    } else {
        EXPECT_TRUE(job.was_logged("Error in start VM for VM: " + std::to_string(code)));
    }
    EXPECT_TRUE(finished_with(job, t, code));
    EXPECT_TRUE(runs_in_order(runs, {{"startvm", job.vm_name()},
                                     {"unregistervm", job.vm_name(), "--delete"}}));
    EXPECT_FALSE(job.vm_registered());
    // The checkpoint is written when the job is given up.
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), "0.000000 0.000000 0 0\n");
    if (c.finish_code == -148) {
        int note = job.log_line(HARDWARE_ACCELERATION_NOTE[0]);
        ASSERT_GE(note, 0);
        for (int i = 1; i < 6; i++) {
            EXPECT_EQ(job.log_line(HARDWARE_ACCELERATION_NOTE[i], note), note + i)
                << HARDWARE_ACCELERATION_NOTE[i];
        }
        EXPECT_EQ(job.log_line("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", note), note + 7);
        EXPECT_LT(note, job.log_line("Deregistering VM."));
    }
}

const char* const IN_USE_REASON = "Forign VM Hypervisor locked hardware acceleration features.";
const char* const IN_USE_NOTE = "   NOTE: VirtualBox hypervisor reports that another hypervisor "
                                "has locked the hardware acceleration";

const START_CASE START_CASES[] = {
    {"VtxDisabled", nullptr, "vtx-disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED", nullptr, -148,
     nullptr, false},
    {"VtxDisabledOldName", "4.3.12r93733", "vtx-disabled", "VERR_VMX_MSR_LOCKED_OR_DISABLED",
     nullptr, -148, nullptr, false},
    {"AmdvDisabled", nullptr, "amdv-disabled", "VERR_SVM_DISABLED", nullptr, -148, nullptr, false},
    {"VtxMissing", nullptr, "vtx-missing", "VERR_VMX_NO_VMX", nullptr, 0,
     "   NOTE: VirtualBox has reported an improperly configured virtual machine.", false},
    {"VtxHeldByAnotherHypervisor", nullptr, "vtx-in-use", "VERR_VMX_IN_VMX_ROOT_MODE",
     IN_USE_REASON, 0, IN_USE_NOTE, false},
    {"AmdvHeldByAnotherHypervisor", nullptr, "amdv-in-use", "VERR_SVM_IN_USE", IN_USE_REASON, 0,
     IN_USE_NOTE, false},
    {"NoHostMemory", nullptr, "no-memory", "VERR_NO_MEMORY",
     "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.",
     false},
    // Not one of the known causes: given up with the start's code and the logs.
    {"NoLowMemory", nullptr, "no-low-memory", "VERR_NO_LOW_MEMORY", nullptr, 0, nullptr, true},
};

const PLANS START_PLANS = [] {
    PLANS plans;
    for (const START_CASE& c : START_CASES) {
        plans.emplace_back(new SCENARIO_PLAN<FailuresTest>(c.name, {[&c](HAVREL_SCENARIO& job) {
            if (c.version) job.add_fault(std::string("version ") + c.version);
            job.add_fault(std::string("fail startvm 1 ") + c.kind);
            job.write_guest({"log must not run", "sleep 60"});
        }}));
    }
    return plans;
}();

TEST_F(FailuresTest, FailedStartsAreEachSortedByTheLogOfThatStart) {
    for (size_t i = 0; i < START_PLANS.size(); i++) {
        check(*START_PLANS[i], [&](HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
            expect_sorted(START_CASES[i], job, t);
        });
    }
}

const SCENARIO_PLAN<FailuresTest> SECOND_START("second_start", {
    [](HAVREL_SCENARIO& job) {
        job.write_guest({"log must not run", "sleep 60"});
        job.add_fault("fail startvm 1 vtx-in-use");
    },
    // The next try fails for lack of memory; the older log still names the held VT-x.
    [](HAVREL_SCENARIO& job) { job.add_fault("fail startvm 1 no-memory"); }});

TEST_F(FailuresTest, SecondFailedStartIsNotJudgedByTheLogOfTheFirst) {
    HAVREL_SCENARIO& job = scenario(SECOND_START);
    ASSERT_EQ(runs_of(SECOND_START).size(), 2u);
    const CLIENT_TRANSCRIPT& first = runs_of(SECOND_START)[0];
    const CLIENT_TRANSCRIPT& second = runs_of(SECOND_START)[1];
    ASSERT_TRUE(temporary_exit_with(first, std::string("86400\n") + IN_USE_REASON + "\n"));
    EXPECT_TRUE(temporary_exit_with(
        second, "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n"));
    EXPECT_EQ(count_runs(job.runs(), {"createvm"}), 1);
    EXPECT_EQ(count_runs(job.runs(), {"startvm"}), 2);
}

// ---- a creation step refused without a result code

// The real tool refuses an unknown controller type with one error line and exit status 2, no
// "(0x" code: the start must stop there, never run the VM, and give up with the wrapper's own
// code for such a failure.
const SCENARIO_PLAN<FailuresTest> REFUSED_CONTROLLER("refused_controller", {[](HAVREL_SCENARIO& job) {
    std::vector<std::string> elements = JOB;
    elements.push_back("<vm_disk_controller_type>virtio-scsi</vm_disk_controller_type>");
    job.write_job(elements);
    job.write_guest({"log must not run", "sleep 60"});
}});

TEST_F(FailuresTest, CreationStepRefusedWithoutACodeStopsTheStart) {
    HAVREL_SCENARIO& job = scenario(REFUSED_CONTROLLER);
    const CLIENT_TRANSCRIPT& t = last_run(REFUSED_CONTROLLER);
    EXPECT_TRUE(finished_with(job, t, -240));
    EXPECT_TRUE(job.was_logged("Error in add storage controller (fixed disk) for VM: -240"));
    EXPECT_TRUE(job.was_logged("VBoxManage: error: Invalid --add argument 'virtio-scsi'"));
    EXPECT_TRUE(job.was_logged("VBoxManage exited with status 2 and gave no result code."));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"startvm"}), 0);
    EXPECT_EQ(count_runs(runs, {"storageattach"}), 0);
    EXPECT_EQ(count_runs(runs, {"storagectl", job.vm_name(), "--name", "Hard Disk Controller", "--add",
                                "virtio-scsi"}),
              6);
    EXPECT_FALSE(job.was_logged("must not run"));
    EXPECT_FALSE(job.was_logged("Reporting VM Process ID"));
    expect_logs_dumped(job);
    EXPECT_NE(read_text(job.slot_file("vbox_trace.txt")).find("\nExit Code: 2\n"), std::string::npos);
    EXPECT_FALSE(job.vm_registered());
}

}  // namespace
