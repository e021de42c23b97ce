// The init-data fields the client simulator can set from its command line (--set NAME=VALUE)
// and from its script ("12 set NAME=VALUE"), and the defaults it starts from.
//
// Names are the APP_INIT_DATA field names ("result_name", "ncpus"); nested records are
// reached as "global_prefs.cpu_usage_limit", "host_info.p_features", "proxy_info.no_proxy",
// and a nested name may be given without its prefix when no other field has it
// ("cpu_usage_limit"). A few names are shorthands: "client_version" (M.m.r sets the client's
// major, minor and release), "start_hour"/"end_hour" and "net_start_hour"/"net_end_hour"
// (the whole-week time spans), "project_preferences" (raw XML text). "client_pid=self" names
// the simulator's own process. Pure functions; one thread.
#ifndef HAVREL_SIM_CLIENT_INIT_FIELDS_H
#define HAVREL_SIM_CLIENT_INIT_FIELDS_H

#include <string>
#include <vector>

class APP_INIT_DATA;

// The simulator's starting record: a plausible recent client (7.24.1) on a 4-CPU host with
// hardware virtualisation ("vmx"), result "sim_wu_0" in slot 0, shared memory through the
// mapped file (shm_key -1), checkpoint period 60 s, the preferences' defaults, no client_pid
// (loss of the client is then detected through missing heartbeats).
void sim_default_init_data(APP_INIT_DATA& aid);

// Sets one field from "NAME=VALUE". false with a message in `error` for an unknown name, a
// value that does not convert, or a text that does not fit its field.
bool set_init_field(APP_INIT_DATA& aid, const std::string& assignment, std::string& error);

// Whether the field holds a secret (authenticator, proxy passwords): the transcript shows
// "***" instead of its value.
bool is_secret_field(const std::string& name);

// "NAME TYPE VALUE" for every settable field, with its current value in `aid` (secrets shown
// as "***"), for --list-fields.
std::vector<std::string> describe_init_fields(const APP_INIT_DATA& aid);

#endif
