#include "ending.h"

#include <stdio.h>

#include "msg_prefix.h"
#include "zelto_api.h"

ENDING ENDING::finish(int status) {
    ENDING e;
    e.kind = FINISH;
    e.status = status;
    return e;
}

ENDING ENDING::temporary_exit(int delay, const char* reason, bool is_notice) {
    ENDING e;
    e.kind = TEMPORARY_EXIT;
    e.delay = delay;
    e.has_reason = reason != nullptr;
    if (reason) e.reason = reason;
    e.is_notice = is_notice;
    return e;
}

ENDING ENDING::exit_status(int status) {
    ENDING e;
    e.kind = EXIT_STATUS;
    e.status = status;
    return e;
}

std::string ENDING::describe() const {
    char buf[64];
    switch (kind) {
        case NONE:
            return "none";
        case FINISH:
            snprintf(buf, sizeof(buf), "finish(%d)", status);
            return buf;
        case EXIT_STATUS:
            snprintf(buf, sizeof(buf), "exit_status(%d)", status);
            return buf;
        case TEMPORARY_EXIT:
            break;
    }
    snprintf(buf, sizeof(buf), "temporary_exit(%d, ", delay);
    std::string text = buf;
    text += has_reason ? "\"" + reason + "\"" : std::string("no reason");
    if (is_notice) text += ", notice";
    return text + ")";
}

bool operator==(const ENDING& a, const ENDING& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case ENDING::NONE:
            return true;
        case ENDING::FINISH:
        case ENDING::EXIT_STATUS:
            return a.status == b.status;
        case ENDING::TEMPORARY_EXIT:
            return a.delay == b.delay && a.has_reason == b.has_reason && a.reason == b.reason &&
                   a.is_notice == b.is_notice;
    }
    return false;
}

int end_run(const ENDING& ending) {
    switch (ending.kind) {
        case ENDING::NONE:
            return 0;
        case ENDING::EXIT_STATUS:
            return ending.status;
        case ENDING::FINISH:
            zelto_finish(ending.status);
        case ENDING::TEMPORARY_EXIT:
            break;
    }
    int r = zelto_temporary_exit(ending.delay, ending.has_reason ? ending.reason.c_str() : nullptr,
                                 ending.is_notice);
    // Going on would let the next supervision pass misread the powered-off VM as a finished
    // job; a plain exit without the finish marker is restarted by the client as well.
    char buf[256];
    havrel_log("%s Can't write the temporary exit file (%d); ending this run without it.\n",
               havrel_msg_prefix(buf, sizeof(buf)), r);
    zelto_exit(0);
}
