// Resolving code addresses to symbol names for backtraces, without allocating: the dynamic
// symbol table through dladdr, and for functions it does not export (static functions, an
// executable linked without -rdynamic) the image's own ELF symbol table, mapped read-only
// from its file. In a static binary dladdr knows nothing; addresses in the program's own code
// are then looked up in its ELF symbol table alone.
//
// Used by the crash report from inside a signal handler: no heap, no stdio, no locks of its
// own. dladdr takes the dynamic linker's lock, which is the one risk left (a crash inside
// dlopen); the crash report bounds its run time with a watchdog for that reason.
#ifndef HAVREL_LIB_SYMBOL_LOOKUP_H
#define HAVREL_LIB_SYMBOL_LOOKUP_H

#include <stddef.h>
#include <stdint.h>

struct SYMBOL_INFO {
    const char* image;    // path of the loaded image holding the address, "" when unknown
    const char* name;     // mangled symbol name, null when none was found
    uintptr_t offset;     // address - symbol start (or - image base without a symbol)
};

// Fills `out` for `address`. Returns false when the address lies in no loaded image.
// The strings point into the dynamic linker's tables or into a mapping kept for the life of
// the process; they stay valid.
bool lookup_symbol(const void* address, SYMBOL_INFO& out);

// Searches the ELF symbol table of the image file mapped at `image` (a whole file in memory,
// `size` bytes) for the function holding `file_address` (an address in the file's own
// numbering, i.e. without the load bias). Returns the name or null; `offset` is set to the
// distance from the function's start. Exposed for tests.
const char* elf_find_function(const void* image, size_t size, uintptr_t file_address,
                              uintptr_t& offset);

#endif
