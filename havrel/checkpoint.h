// What the wrapper itself remembers across restarts of a job, and the guest's progress file.
//
// "vbox_checkpoint.txt" in the slot (working) directory holds one line, "%f %f %d %d\n":
// elapsed time (s), CPU time (s), pf_host_port, rd_host_port. It is replaced atomically, so a
// crash or power loss leaves either the old line or the new one, never an empty or partial
// file (which would restart the job from zero or cold-boot it over its snapshot).
//
// Main thread only.
#ifndef HAVREL_CHECKPOINT_H
#define HAVREL_CHECKPOINT_H

#include <string>

class VBOX_VM;

#define CHECKPOINT_FILENAME "vbox_checkpoint.txt"

// Writes the line with the two times and vm's pf_host_port and rd_host_port: to a temporary
// file in the slot directory, fsynced, renamed over the old file, the directory fsynced. On
// any failure the old file stays, the temporary one is removed, one line is logged, and the
// error (ERR_FOPEN, ERR_FWRITE, ERR_FSYNC or ERR_RENAME) is returned; 0 on success. Callers
// go on either way.
int write_checkpoint(double elapsed_time, double cpu_time, VBOX_VM& vm);

// Sets both times and both ports of vm to 0, then, when the file holds one sane line, to its
// values, and returns 0. A missing file means no checkpoint (0); so does a file that is not
// one sane line (parse_checkpoint_line), which is logged in one line. A file that exists but
// cannot be opened as a regular file or read (EIO, EMFILE, EACCES, a directory, a FIFO...) is
// logged in one line and gives ERR_FOPEN or ERR_FREAD with all four values at 0: the caller
// must not go on as if there were no checkpoint, or its first checkpoint would replace the
// file and the job's progress would be lost.
int read_checkpoint(double& elapsed_time, double& cpu_time, VBOX_VM& vm);

// The least CPU time a checkpoint with a snapshot records. The next run restores the snapshot
// only when the file's CPU time is above 0, so a VM whose CPU time could not be measured
// still gets its snapshot back. It survives the file's six decimals.
#define CHECKPOINT_LEAST_CPU_TIME 0.000001

// Longest checkpoint file read_checkpoint accepts, in bytes.
#define CHECKPOINT_MAX_BYTES 256

// The strict reading of a checkpoint line: four numbers separated by blanks, an optional line
// feed and nothing else; both times finite and at least 0, both ports whole numbers from 0 to
// 65535. Returns nullptr and sets the four values, or says what is wrong (values untouched).
const char* parse_checkpoint_line(const std::string& text, double& elapsed_time, double& cpu_time,
                                  int& pf_host_port, int& rd_host_port);

// Reads the last number of the progress file vm.fraction_done_filename (relative names are
// relative to the slot directory): only its last 32 bytes are looked at, line by line, and
// the last line that begins with a number wins; the result is clamped to 0..1, and no number
// at all gives 0. When the file cannot be opened, is not a regular file or is a symbolic link
// (the guest writes it), fraction_done stays as it was.
void read_fraction_done(double& fraction_done, VBOX_VM& vm);

#endif
