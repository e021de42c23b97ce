// How a run of the wrapper ends.
//
// Start-up and the supervision pass never end the process themselves: they do every step that
// must precede an ending (power the VM off, clean it up, dump the logs, write the checkpoint)
// and hand back an ENDING. Only the entry point carries it out (end_run), so unit tests see the
// whole path to an ending without the process going away.
//
// Plain value type; end_run runs on the main thread.
#ifndef HAVREL_ENDING_H
#define HAVREL_ENDING_H

#include <string>

struct ENDING {
    enum KIND {
        NONE,            // the run goes on
        FINISH,          // zelto_finish(status): the job is over, successfully or not
        TEMPORARY_EXIT,  // zelto_temporary_exit(delay, reason, is_notice): retry later
        EXIT_STATUS,     // main returns `status` directly, without the runtime
    };
    KIND kind = NONE;
    int status = 0;           // FINISH and EXIT_STATUS
    int delay = 0;            // TEMPORARY_EXIT, seconds
    bool has_reason = false;  // TEMPORARY_EXIT: false means no reason line at all
    std::string reason;
    bool is_notice = false;   // TEMPORARY_EXIT: the client shows the reason to the user

    static ENDING finish(int status);
    // `reason` null: no reason.
    static ENDING temporary_exit(int delay, const char* reason, bool is_notice = false);
    static ENDING exit_status(int status);

    bool ends() const { return kind != NONE; }
    // "finish(194)", "temporary_exit(86400, \"...\")", ... for test messages and logs.
    std::string describe() const;
};

bool operator==(const ENDING& a, const ENDING& b);
inline bool operator!=(const ENDING& a, const ENDING& b) { return !(a == b); }

// Carries the ending out through the runtime. FINISH and TEMPORARY_EXIT never return (should
// the temporary-exit file not be writable, the process still ends, with status 0 and no
// finish marker, which the client also restarts later). EXIT_STATUS returns the status for
// main to return; NONE returns 0.
int end_run(const ENDING& ending);

#endif
