// Whether the wrapper can write in a slot directory. Every run writes there (its log, the
// trace files, the checkpoint, the shared directory, the VM's folder); a slot it cannot write
// would only fail later, inside VirtualBox, and look like a failed job. Used by start-up
// (havrel.h) and by `havrel --check --slot DIR` (host_check.h).
#ifndef HAVREL_SLOT_CHECK_H
#define HAVREL_SLOT_CHECK_H

#include <string>

// Creates a file of its own in `dir` and removes it again: 0, or the errno of the step that
// failed (EACCES, EROFS, ENOENT, ...).
int slot_write_error(const std::string& dir);

#endif
