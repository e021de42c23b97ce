// Fork mode: the parent process supervises the job running in a forked child.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "crash_report.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

MASTER_ACTION parallel_master_step(int child) {
    int ticks = ++interrupt_count;
    APP_CLIENT_SHM* shm = app_client_shm;
    if (shm && shm->block) {
        handle_heartbeat_msg();
        char msg[MSG_BUF_SIZE];
        if (shm->block->control_request.get_msg(msg)) {
            if (strstr(msg, "<suspend/>")) {
                kill(child, SIGSTOP);
            } else if (strstr(msg, "<resume/>")) {
                kill(child, SIGCONT);
            } else if (strstr(msg, "<quit/>")) {
                kill(child, SIGKILL);
                return {MASTER_ACTION::EXIT, 0};
            } else if (strstr(msg, "<abort/>")) {
                kill(child, SIGKILL);
                return {MASTER_ACTION::EXIT, 194};
            }
        }
        if (client_dead()) {
            kill(child, SIGKILL);
            return {MASTER_ACTION::EXIT, 0};
        }
    }
    if (ticks % TICKS_PER_SECOND == 0) {
        int status;
        pid_t r;
        do {
            r = waitpid(child, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == child) {
            if (WIFEXITED(status)) return {MASTER_ACTION::FINISH, WEXITSTATUS(status)};
            // A child ended by a signal is reported like a crash.
            char buf[256];
            zelto_log("%s worker process ended by signal %d\n", zelto_msg_prefix(buf, sizeof(buf)),
                      WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            return {MASTER_ACTION::FINISH, crash_report_exit_code()};
        }
    }
    return {MASTER_ACTION::CONTINUE, 0};
}

// Never returns. The quit, abort and client-loss cases end through zelto_exit (which releases
// the lock file); an ended child ends the supervisor through zelto_finish with its status.
void parallel_master(int child) {
    for (;;) {
        zelto_sleep(0.1);
        MASTER_ACTION action = parallel_master_step(child);
        if (action.kind == MASTER_ACTION::FINISH) zelto_finish(action.status);
        if (action.kind == MASTER_ACTION::EXIT) zelto_exit(action.status);
    }
}
