// The exit's flush of the application's streams, which must never wait on one of them.
//
// fflush(NULL) locks every stream in turn, input streams included, and so waits for as long
// as another thread sits in fgets on a pipe or on standard input; and it cannot skip a stream
// a held worker keeps locked. There is no standard way to list the open streams: with the GNU
// C library its own list is walked (under its lock, taken only for the walk), and each stream
// is flushed only if its lock can be taken at once. Elsewhere fflush(NULL) remains, and the
// exit's bound ends a flush that never returns.
#include <stdio.h>
#include <stdio_ext.h>

#include "runtime_state.h"

#ifdef __GLIBC__
// The C library's walk over its list of open streams and the lock that guards the list
// (exported by the GNU C library, declared in no installed header). Functions, not the list's
// head itself: an executable's copy of that variable would never see a stream opened later.
extern "C" {
void _IO_list_lock(void) noexcept;
void _IO_list_unlock(void) noexcept;
FILE* _IO_iter_begin(void) noexcept;
FILE* _IO_iter_end(void) noexcept;
FILE* _IO_iter_next(FILE* iter) noexcept;
FILE* _IO_iter_file(FILE* iter) noexcept;
}
#endif

namespace {

void flush_if_free(FILE* f) {
    if (ftrylockfile(f) != 0) return;
    // Only output waiting: flushing an input stream would move its descriptor's offset.
    if (__fpending(f) > 0) fflush(f);
    funlockfile(f);
}

}  // namespace

void zelto_runtime::flush_free_streams() {
    // These two first, so they are flushed even when the list's lock is never free.
    flush_if_free(stdout);
    flush_if_free(stderr);
#ifdef __GLIBC__
    _IO_list_lock();
    for (FILE* i = _IO_iter_begin(); i != _IO_iter_end(); i = _IO_iter_next(i)) {
        flush_if_free(_IO_iter_file(i));
    }
    _IO_list_unlock();
#else
    fflush(nullptr);
#endif
}
