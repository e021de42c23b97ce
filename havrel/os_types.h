// The guest OS types a VirtualBox knows, read from `VBoxManage list ostypes`, and the ones
// closest to a name it does not know, for `havrel --check` (host_check.h).
//
// Pure functions over text; any thread.
#ifndef HAVREL_OS_TYPES_H
#define HAVREL_OS_TYPES_H

#include <string>
#include <vector>

// The IDs of a listing in either layout: "ID:          <id>" entries (up to 7.0) or
// "ID / Description: <id> -- <description>" entries (7.1 and later), in listing order. Lines
// that are neither (warnings before the listing, the other fields) are passed over; CR LF
// line ends are taken as LF.
std::vector<std::string> os_type_ids(const std::string& listing);

// At most OS_TYPE_SUGGESTIONS known IDs closest to `wanted`, in listing order: those that
// differ from it only in case; when there is none, those that share the longest beginning with
// it (letters compared without case), if that beginning is at least three characters long.
// Empty when nothing is close.
#define OS_TYPE_SUGGESTIONS 5
std::vector<std::string> closest_os_types(const std::string& wanted,
                                          const std::vector<std::string>& known);

#endif
