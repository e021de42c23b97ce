/*
 * Supplies the usage text that syntax_error prints, as separate lines without line ends. A fixed
 * table holds two wordings per subcommand, and usage_lines picks one by the version being
 * imitated. A subcommand without an entry of its own gets the usage of the whole table, apart from
 * the medium information command, which has its own branch. Nothing here is changed at run time,
 * so calls can come in any order and give the same result for the same version and subcommand.
 */
#include "vbm_usage.h"

#include "sim_text.h"

namespace {

// One subcommand's usage in both styles. The pointers refer to string literals, which live as long
// as the program, so nothing has to be freed. Both forms must be set: a form left out of an entry
// would be null, and turning a null pointer into the string that is split is undefined behaviour.
struct USAGE {
    // The key, compared as a whole and with case against the subcommand typed. It has to be
    // unique, since the search stops at the first match and a second entry of the same name would
    // be reached only in the full listing.
    const char* subcommand;
    const char* old_form;  // before 7.0
    const char* new_form;  // 7.0 and later
};

// The order of the entries is the order of the full listing. Adjacent literals join into one
// string, so the comma between the old and the new form matters: without it the two would merge
// and new_form would be null. Line breaks stand between lines but not after the last one, because
// syntax_error adds one to each line it gets. The text is for display only: scan_options works
// from its own definitions, so a changed option must be changed here as well. The number of lines
// counts too, since from 7.0 a usage of 16 or more makes syntax_error repeat its message.
const USAGE usages[] = {
    {"modifyvm",
     "VBoxManage modifyvm         <uuid|vmname>\n"
     "                            [--name <name>]\n"
     "                            [--groups <group>, ...]\n"
     "                            [--description <desc>]\n"
     "                            [--ostype <ostype>]\n"
     "                            [--iconfile <filename>]\n"
     "                            [--memory <memorysize in MB>]\n"
     "                            [--pagefusion on|off]\n"
     "                            [--vram <vramsize in MB>]\n"
     "                            [--acpi on|off]\n"
     "                            [--ioapic on|off]\n"
     "                            [--hpet on|off]\n"
     "                            [--pae on|off]\n"
     "                            [--longmode on|off]\n"
     "                            [--cpus <number>]\n"
     "                            [--cpuexecutioncap <1-100>]\n"
     "                            [--hwvirtex on|off]\n"
     "                            [--nestedpaging on|off]\n"
     "                            [--boot<1-4> none|floppy|dvd|disk|net>]\n"
     "                            [--nic<1-N> none|null|nat|bridged|intnet|hostonly|generic|natnetwork]\n"
     "                            [--nictype<1-N> Am79C970A|Am79C973|82540EM|82543GC|82545EM|virtio]\n"
     "                            [--cableconnected<1-N> on|off]\n"
     "                            [--nicspeed<1-N> <kbps>]\n"
     "                            [--nicbandwidthgroup<1-N> none|<name>]\n"
     "                            [--natpf<1-N> [<rulename>],tcp|udp,[<hostip>],<hostport>,[<guestip>],<guestport>]\n"
     "                            [--natpf<1-N> delete <rulename>]\n"
     "                            [--natdnsproxy<1-N> on|off]\n"
     "                            [--uart<1-N> off|<I/O base> <IRQ>]\n"
     "                            [--lpt<1-N> off|<I/O base> <IRQ>]\n"
     "                            [--audio none|null|oss|alsa|pulse]\n"
     "                            [--clipboard disabled|hosttoguest|guesttohost|bidirectional]\n"
     "                            [--draganddrop disabled|hosttoguest|guesttohost|bidirectional]\n"
     "                            [--vrde on|off]\n"
     "                            [--vrdeextpack default|<name>]\n"
     "                            [--vrdeport <hostport>]\n"
     "                            [--vrdeaddress <hostip>]\n"
     "                            [--vrdeauthtype null|external|guest]\n"
     "                            [--vrdeauthlibrary default|<name>]\n"
     "                            [--usb on|off]\n"
     "                            [--usbehci on|off]\n"
     "                            [--usbxhci on|off]\n"
     "                            [--defaultfrontend default|<name>]",
     "VBoxManage modifyvm <uuid|vmname> [--name=name] [--groups=group [,group...]]\n"
     "    [--description=description] [--os-type=OS-type] [--icon-file=filename]\n"
     "    [--memory=size-in-MB] [--page-fusion=on | off] [--vram=size-in-MB]\n"
     "    [--acpi=on | off] [--ioapic=on | off] [--hpet=on | off] [--pae=on | off]\n"
     "    [--long-mode=on | off] [--cpus=CPU-count] [--cpu-execution-cap=percentage]\n"
     "    [--hwvirtex=on | off] [--nested-paging=on | off]\n"
     "    [--boot-N=none | floppy | dvd | disk | net]\n"
     "    [--nicN=none | null | nat | bridged | intnet | hostonly | generic | natnetwork]\n"
     "    [--nic-typeN=Am79C970A | Am79C973 | 82540EM | 82543GC | 82545EM | virtio]\n"
     "    [--cable-connectedN=on | off] [--nic-speedN=kbps]\n"
     "    [--nic-bandwidth-groupN=none | name]\n"
     "    [--nat-pfN=[rule-name],tcp | udp,[host-IP],hostport,[guest-IP],guestport]\n"
     "    [--nat-pfN=delete=rule-name] [--nat-dns-proxyN=on | off]\n"
     "    [--uartN=off | I/O-base IRQ] [--uart-modeN=mode] [--lptN=off | I/O-base IRQ]\n"
     "    [--audio-driver=none | default | null | oss | alsa | pulse]\n"
     "    [--audio-enabled=on | off] [--clipboard-mode=disabled | hosttoguest | guesttohost | bidirectional]\n"
     "    [--drag-and-drop=disabled | hosttoguest | guesttohost | bidirectional]\n"
     "    [--vrde=on | off] [--vrde-extpack=default | name] [--vrde-port=port]\n"
     "    [--vrde-address=hostip] [--vrde-auth-type=null | external | guest]\n"
     "    [--vrde-auth-library=default | name] [--usb-ohci=on | off] [--usb-ehci=on | off]\n"
     "    [--usb-xhci=on | off] [--default-frontend=default | name]"},
    {"storagectl",
     "VBoxManage storagectl       <uuid|vmname>\n"
     "                            --name <name>\n"
     "                            [--add ide|sata|scsi|floppy|sas|usb|pcie]\n"
     "                            [--controller LSILogic|LSILogicSAS|BusLogic|\n"
     "                                         IntelAHCI|PIIX3|PIIX4|ICH6|I82078|\n"
     "                            [             USB|NVMe]\n"
     "                            [--portcount <1-n>]\n"
     "                            [--hostiocache on|off]\n"
     "                            [--bootable on|off]\n"
     "                            [--rename <ctlname>]\n"
     "                            [--remove]",
     "VBoxManage storagectl <uuid | vmname> --name=controller-name [--add= floppy | ide |\n"
     "    pcie | sas | sata | scsi | usb | virtio ] [--controller= BusLogic | I82078 |\n"
     "    ICH6 | IntelAhci | LSILogic | LSILogicSAS | NVMe | PIIX3 | PIIX4 | USB |\n"
     "    VirtIO ] [--bootable= on | off ] [--hostiocache= on | off ]\n"
     "    [--portcount=count] [--remove] [--rename=new-controller-name]"},
    {"storageattach",
     "VBoxManage storageattach    <uuid|vmname>\n"
     "                            --storagectl <name>\n"
     "                            [--port <number>]\n"
     "                            [--device <number>]\n"
     "                            [--type dvddrive|hdd|fdd]\n"
     "                            [--medium none|emptydrive|additions|\n"
     "                                      <uuid|filename>|host:<drive>|iscsi]\n"
     "                            [--mtype normal|writethrough|immutable|shareable|\n"
     "                                     readonly|multiattach]\n"
     "                            [--setuuid <uuid>]\n"
     "                            [--setparentuuid <uuid>]",
     "VBoxManage storageattach <uuid | vmname> --storagectl=name [--bandwidthgroup= name | none ]\n"
     "    [--comment=text] [--device=number] [--discard= on | off ] [--encodedlun=lun]\n"
     "    [--forceunmount] [--hotpluggable= on | off ] [--initiator=initiator]\n"
     "    [--intnet] [--lun=lun] [--medium= none | emptydrive | additions | uuid | filename |\n"
     "    host:drive | iscsi ] [--mtype= normal | writethrough | immutable | shareable |\n"
     "    readonly | multiattach ] [--nonrotational= on | off ] [--passthrough= on | off ]\n"
     "    [--passwordfile=file] [--password=password] [--port=number] [--server= name | ip ]\n"
     "    [--setparentuuid=uuid] [--setuuid=uuid] [--target=target] [--tempeject= on | off ]\n"
     "    [--tport=port] [--type= dvddrive | fdd | hdd ] [--username=username]"},
    {"createvm",
     "VBoxManage createvm         --name <name>\n"
     "                            [--groups <group>, ...]\n"
     "                            [--ostype <ostype>]\n"
     "                            [--register]\n"
     "                            [--basefolder <path>]\n"
     "                            [--uuid <uuid>]",
     "VBoxManage createvm <--name=name> [--basefolder=basefolder] [--default]\n"
     "    [--group=group-ID,...] [--ostype=ostype] [--register] [--uuid=uuid]"},
    {"controlvm",
     "VBoxManage controlvm        <uuid|vmname>\n"
     "                            pause|resume|reset|poweroff|savestate|\n"
     "                            acpipowerbutton|acpisleepbutton|\n"
     "                            setlinkstate<1-N> on|off |\n"
     "                            cpuexecutioncap <1-100>",
     "VBoxManage controlvm <uuid | vmname> pause | resume | reset | poweroff | savestate\n"
     "    | acpipowerbutton | acpisleepbutton | setlinkstateN on | off |\n"
     "    cpuexecutioncap execution-cap"},
    {"snapshot",
     "VBoxManage snapshot         <uuid|vmname>\n"
     "                            take <name> [--description <desc>] [--live]\n"
     "                                 [--uniquename Number,Timestamp,Space,Force] |\n"
     "                            delete <uuid|snapname> |\n"
     "                            restore <uuid|snapname> |\n"
     "                            restorecurrent |\n"
     "                            edit <uuid|snapname>|--current\n"
     "                                 [--name <name>]\n"
     "                                 [--description <desc>] |\n"
     "                            list [--details|--machinereadable]\n"
     "                            showvminfo <uuid|snapname>",
     "VBoxManage snapshot <uuid | vmname> take <snapshot-name> [--description=description]\n"
     "    [--live] [--uniquename Number,Timestamp,Space,Force]\n"
     "VBoxManage snapshot <uuid | vmname> delete <snapshot-name>\n"
     "VBoxManage snapshot <uuid | vmname> restore <snapshot-name>\n"
     "VBoxManage snapshot <uuid | vmname> restorecurrent\n"
     "VBoxManage snapshot <uuid | vmname> list [[--details] | [--machinereadable]]"},
    {"bandwidthctl",
     "VBoxManage bandwidthctl     <uuid|vmname>\n"
     "                            add <name> --type disk|network\n"
     "                                --limit <megabytes per second>[k|m|g|K|M|G] |\n"
     "                            set <name>\n"
     "                                --limit <megabytes per second>[k|m|g|K|M|G] |\n"
     "                            remove <name> |\n"
     "                            list [--machinereadable]",
     "VBoxManage bandwidthctl <uuid | vmname> add <bandwidth-group-name> <--limit=bandwidth-limit[k|m|g|K|M|G]>\n"
     "    <--type=disk | network>\n"
     "VBoxManage bandwidthctl <uuid | vmname> list [--machinereadable]\n"
     "VBoxManage bandwidthctl <uuid | vmname> remove <bandwidth-group-name>\n"
     "VBoxManage bandwidthctl <uuid | vmname> set <bandwidth-group-name> <--limit=bandwidth-limit[k|m|g|K|M|G]>"},
    {"sharedfolder",
     "VBoxManage sharedfolder     add <uuid|vmname>\n"
     "                            --name <name> --hostpath <hostpath>\n"
     "                            [--transient] [--readonly] [--automount]",
     "VBoxManage sharedfolder add <uuid | vmname> <--name=name> <--hostpath=hostpath>\n"
     "    [--readonly] [--transient] [--automount] [--auto-mount-point=path]"},
    {"startvm",
     "VBoxManage startvm          <uuid|vmname>...\n"
     "                            [--type gui|sdl|headless|separate]",
     "VBoxManage startvm <uuid | vmname...> [--putenv=name[=value]] [--type= [gui | headless | sdl\n"
     "    | separate] ]"},
    {"unregistervm",
     "VBoxManage unregistervm     <uuid|vmname> [--delete]",
     "VBoxManage unregistervm <uuid | vmname> [--delete] [--delete-all]"},
    {"registervm", "VBoxManage registervm       <filename>", "VBoxManage registervm <filename> [--password file]"},
    {"showvminfo",
     "VBoxManage showvminfo       <uuid|vmname> [--details]\n"
     "                            [--machinereadable]",
     "VBoxManage showvminfo <uuid | vmname> [--details] [--machinereadable]"},
    {"closemedium",
     "VBoxManage closemedium      [disk|dvd|floppy] <uuid|filename>\n"
     "                            [--delete]",
     "VBoxManage closemedium [disk | dvd | floppy] <uuid | filename> [--delete]"},
    {"debugvm",
     "VBoxManage debugvm          <uuid|vmname>\n"
     "                            statistics [--reset] [--pattern <pattern>]\n"
     "                            [--descriptions]",
     "VBoxManage debugvm <uuid | vmname> statistics [--reset] [--descriptions]\n"
     "    [--pattern=pattern]"},
    {"list",
     "VBoxManage list [--long|-l] vms|runningvms|ostypes|hostinfo|extpacks|hdds|dvds|floppies",
     "VBoxManage list [--long] [--sorted] [ bridgedifs | dvds | extpacks | floppies | hdds |\n"
     "    hostinfo | ostypes | runningvms | vms ]"},
};

}  // namespace

// Tries three sources in turn: the table, the fixed line for showmediuminfo, and at last every
// entry joined together. There is thus no failure result; a mistyped subcommand such as "modify"
// matches no key and gets the full listing, as does a run without any arguments, for which
// syntax_error passes an empty name. The lines are copies owned by the caller.
std::vector<std::string> usage_lines(const sim::VBOX_VERSION& v, const std::string& subcommand) {
    // showhdinfo is treated as another name for showmediuminfo, so its usage shows the latter name
    // whatever the version. The mapping comes before the search so that one comparison further
    // down serves both names.
    std::string sub = subcommand == "showhdinfo" ? "showmediuminfo" : subcommand;
    for (const USAGE& u : usages) {
        // sub is a std::string, so this compares the characters. Between two plain char pointers
        // the same operator would compare addresses, so sub should keep its type.
        if (sub != u.subcommand) continue;
        // The limit is 7.0.0 itself: 6.1 gets the old form and 7.0.0 the new one. For startvm
        // either form splits into two lines, while for registervm either form is a single line.
        // The full listing below makes the same choice, and the two must agree, or a subcommand's
        // usage would differ between its own message and the listing.
        return sim::split(v.at_least(7, 0, 0) ? u.new_form : u.old_form, '\n');
    }
    // This command has one wording for all versions and is kept out of the table, so its line
    // appears only when it is asked for by name and is not part of the full listing. The check
    // comes after the search, so a table entry with this name would take its place.
    if (sub == "showmediuminfo")
        return {"VBoxManage showmediuminfo [disk | dvd | floppy] <uuid | filename>"};
    // Reached only when no usage of its own was found. The entries follow one another without a
    // blank line or heading; the "VBoxManage" at the start of a form marks where the next one
    // begins. From 7.0 the result is well over 16 lines, as modifyvm alone brings 21, so
    // syntax_error then prints its message both before and after the listing.
    std::vector<std::string> all;
    for (const USAGE& u : usages)
        for (const std::string& l : sim::split(v.at_least(7, 0, 0) ? u.new_form : u.old_form, '\n')) all.push_back(l);
    return all;
}
