// What the wrapper tells the guest and the client once the VM is up, and the client's limits
// mapped onto VirtualBox's.
//
// Files written in the slot (working) directory, each created or replaced whole:
//   "vbox_port_forward.xml"   the host port that leads to the guest's web service
//   "vbox_remote_desktop.xml" the host port of the VM's remote-desktop server
// None of these functions reports an error: a file that cannot be written is skipped and the
// address still goes to the runtime; VM operations log their own failures. Main thread only.
#ifndef HAVREL_GUEST_SERVICES_H
#define HAVREL_GUEST_SERVICES_H

#include <string>

class APP_INIT_DATA;
class VBOX_VM;

#define PORT_FORWARD_FILENAME "vbox_port_forward.xml"
#define REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"

// The text set_floppy_image sends: with enable_varn_dataformat the six ZELTO_*= lines of the
// user's identity, else the whole of "init_data.xml" as stored (logged when unreadable).
std::string floppy_image_text(APP_INIT_DATA& aid, VBOX_VM& vm);
// With enable_floppyio, sends floppy_image_text to the guest through the floppy channel.
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
// With pf_guest_port and pf_host_port both set: writes "vbox_port_forward.xml" and gives the
// runtime "http://localhost:<pf_host_port>" as the web-graphics address.
void set_port_forwarding_info(APP_INIT_DATA& aid, VBOX_VM& vm);
// With rd_host_port set: writes "vbox_remote_desktop.xml" and gives the runtime
// "localhost:<rd_host_port>" as the remote-desktop address.
void set_remote_desktop_info(APP_INIT_DATA& aid, VBOX_VM& vm);
// CPU cap from cpu_usage_limit (percent; 0 counts as 100; at least 1), always applied; network
// limit in KB/s from the smaller set one of max_bytes_sec_down/up, applied only when one is set.
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

#endif
