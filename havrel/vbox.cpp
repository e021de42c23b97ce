#include "vbox.h"

#include "floppyio.h"
#include "zelto_api.h"

VBOX_VM::VBOX_VM(VBOX_RUNNER* runner)
    : floppy_channel(nullptr),
      last_guest_log_hours(0),
      last_guest_log_minutes(0),
      last_guest_log_seconds(0),
      last_guest_log_fraction(0),
      vm_cpu_time(0),
      suspended(false),
      network_suspended(false),
      online(false),
      saving(false),
      restoring(false),
      crashed(false),
      enable_varn_dataformat(false),
      register_only(false),
      rd_host_port(0),
      headless(true),
      vm_disk_controller_type("ide"),
      vm_disk_controller_model("PIIX4"),
      enable_isocontextualization(false),
      enable_cache_disk(false),
      enable_network(false),
      enable_shared_directory(false),
      enable_floppyio(false),
      enable_remotedesktop(false),
      job_duration(0),
      pf_host_port(0),
      pf_guest_port(0),
      minimum_checkpoint_interval(600),
      vm_pid(0),
      state_poll_failing_since(-1),
      vanished_vm_pid_reported(0),
      runner(runner ? runner : &default_vbox_runner()),
      query_time_limit(60),
      command_time_limit(600),
      retry_limit(5),
      init_data_source(zelto_get_init_data_p),
      vm_folder_deleted(false) {}

VBOX_VM::~VBOX_VM() { delete floppy_channel; }

// With no source set this reports success and leaves aid exactly as the caller passed it.
int VBOX_VM::read_init_data(APP_INIT_DATA& aid) {
    if (!init_data_source) return 0;
    return init_data_source(&aid);
}

std::string VBOX_VM::slot_path(const std::string& file_name) {
    std::string dir;
    get_slot_directory(dir);
    return dir + "/" + file_name;
}

VBOX_COMMAND VBOX_VM::vm_command(const char* subcommand) {
    VBOX_COMMAND c(subcommand);
    c.value(vm_name);
    return c;
}
