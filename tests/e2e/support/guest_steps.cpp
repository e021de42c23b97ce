/*
 * Writes the script of a guest that numbers its steps, then reads those numbers back from VM logs
 * to judge whether a later run continued an earlier one. The texts logged by the script and the
 * marks searched for must be changed together.
 */
#include "guest_steps.h"

#include <stdlib.h>

std::vector<std::string> stepping_guest(int steps) {
    std::vector<std::string> guest = {"log job started"};
    for (int i = 1; i <= steps; i++) {
        guest.push_back("cpu 0.5 30");
        guest.push_back("log step " + std::to_string(i));
    }
    return guest;
}

std::vector<int> steps_in(const std::string& vm_log) {
    std::vector<int> steps;
    const std::string mark = "main     step ";
    for (size_t at = vm_log.find(mark); at != std::string::npos; at = vm_log.find(mark, at + 1)) {
        // atoi stops at the first character that is no digit, so the rest of the log does no harm.
        steps.push_back(atoi(vm_log.c_str() + at + mark.size()));
    }
    return steps;
}

::testing::AssertionResult goes_on_from(const std::string& earlier_log, const std::string& later_log) {
    if (later_log.find("main     job started") != std::string::npos) {
        return ::testing::AssertionFailure() << "the guest started afresh:\n" << later_log;
    }
    std::vector<int> before = steps_in(earlier_log), after = steps_in(later_log);
    if (before.empty()) return ::testing::AssertionFailure() << "no step in the earlier log";
    if (after.empty()) return ::testing::AssertionFailure() << "no step in the later log:\n" << later_log;
    // With 7 as the earlier log's last step, a first step of 2 to 8 passes: steps may be repeated,
    // but 9 would leave a gap.
    if (after.front() <= 1 || after.front() > before.back() + 1) {
        return ::testing::AssertionFailure() << "the later run's first step is " << after.front()
                                             << ", the earlier run's last " << before.back();
    }
    return ::testing::AssertionSuccess();
}
