// Preparing a slot directory the way the client does before it starts a job: "init_data.xml"
// (written with the client's own writer, write_init_data_file, so the layout cannot drift) and
// a zeroed "zelto_mmap_file" holding the 8192-byte block of message channels, mapped here
// for the simulator's side of the channels. Stale finish and temporary-exit markers of an
// earlier run are removed, as the client does before it restarts a job.
//
// Files are replaced atomically (temporary file, fsync, rename). One thread.
#ifndef HAVREL_SIM_CLIENT_SLOT_H
#define HAVREL_SIM_CLIENT_SLOT_H

#include <string>
#include <vector>

class APP_INIT_DATA;
struct SHARED_BLOCK;

struct SLOT_OPTIONS {
    std::string dir;                 // created (with its parents) when missing
    bool write_init_data = true;     // false: no init_data.xml (a stale one is removed)
    std::string init_data_copy;      // when set: this file becomes init_data.xml verbatim
    bool create_mmap = true;         // false: no zelto_mmap_file (a stale one is removed)
    long mmap_size = 8192;           // bytes of zelto_mmap_file; below 8192 it is not mapped
    bool keep_markers = false;       // true: leave stale marker files alone
};

// Marker files the client looks at after the program has ended.
extern const char* const SLOT_MARKER_FILES[];
extern const int SLOT_MARKER_FILE_COUNT;

// Prepares the slot. On success `block` points to the mapped channels (null when there is no
// usable block: no file, or one smaller than 8192 bytes) and `removed` names the stale files
// taken away. false with a message in `error` when a file cannot be written.
bool prepare_slot(const SLOT_OPTIONS& opt, const APP_INIT_DATA& aid, SHARED_BLOCK*& block,
                  std::vector<std::string>& removed, std::string& error);

// Replaces "<dir>/init_data.xml" with the record. false with a message in `error`.
bool write_slot_init_data(const std::string& dir, const APP_INIT_DATA& aid, std::string& error);

// Replaces "<dir>/<name>" with `content` (a script's "write"); `name` is relative to the slot
// and has no "." or ".." part. false with a message in `error`.
bool write_slot_file(const std::string& dir, const std::string& name, const std::string& content,
                     std::string& error);

// "<dir>/<name>".
std::string slot_path(const std::string& dir, const std::string& name);

#endif
