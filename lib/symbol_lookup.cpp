#include "symbol_lookup.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

struct MAPPED_IMAGE {
    const void* base;  // load address reported by dladdr
    const void* data;  // the file, mapped read-only; null when it could not be mapped
    size_t size;
};

constexpr int MAX_IMAGES = 32;
MAPPED_IMAGE images[MAX_IMAGES];
std::atomic<int> image_count{0};
// Two threads may resolve at once (a crash during an abort report); the cache is only
// written under this flag, and a resolver that finds it taken goes without the ELF table.
std::atomic_flag cache_busy = ATOMIC_FLAG_INIT;

char main_program_path[1024] = "/proc/self/exe";

// Where the main program's code lies, in memory: a static binary has no dynamic linker that
// dladdr could ask, so an address in this range is looked up in the program's own file.
std::atomic<uintptr_t> main_code_low{0};
std::atomic<uintptr_t> main_code_high{0};

int note_main_program(struct dl_phdr_info* info, size_t, void* data) {
    // The first object reported is the main program.
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < low) low = start;
        if (start + ph.p_memsz > high) high = start + ph.p_memsz;
    }
    if (high > low) {
        main_code_low.store(low);
        main_code_high.store(high);
    }
    *static_cast<uintptr_t*>(data) = info->dlpi_addr;
    return 1;
}

// The main program's load bias, from the auxiliary vector: dladdr names the main program by
// argv[0], which may be relative to a directory the program has left. The first call is made
// before any crash (crash_report_prepare): dl_iterate_phdr is no call for a signal handler.
uintptr_t main_program_base() {
    static std::atomic<uintptr_t> cached{1};
    uintptr_t b = cached.load(std::memory_order_acquire);
    if (b != 1) return b;
    char path[sizeof(main_program_path)];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len > 0) {
        path[len] = 0;
        memcpy(main_program_path, path, len + 1);
    }
    uintptr_t from_phdr = 0;
    dl_iterate_phdr(note_main_program, &from_phdr);
    uintptr_t result = from_phdr;
    const ElfW(Phdr)* phdr = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    size_t n = getauxval(AT_PHNUM);
    for (size_t i = 0; phdr && i < n; i++) {
        if (phdr[i].p_type == PT_PHDR) {
            result = reinterpret_cast<uintptr_t>(phdr) - phdr[i].p_vaddr;
            break;
        }
    }
    cached.store(result, std::memory_order_release);
    return result;
}

bool in_main_program_code(uintptr_t a) {
    main_program_base();
    return a >= main_code_low.load() && a < main_code_high.load();
}

const MAPPED_IMAGE* mapped_image(const void* base, const char* path) {
    int n = image_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        if (images[i].base == base) return &images[i];
    }
    if (cache_busy.test_and_set(std::memory_order_acquire)) return nullptr;
    const MAPPED_IMAGE* found = nullptr;
    n = image_count.load(std::memory_order_acquire);
    if (n < MAX_IMAGES) {
        MAPPED_IMAGE& m = images[n];
        m.base = base;
        m.data = nullptr;
        m.size = 0;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_size > 0) {
                void* p = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p != MAP_FAILED) {
                    m.data = p;
                    m.size = st.st_size;
                }
            }
            close(fd);
        }
        image_count.store(n + 1, std::memory_order_release);
        found = &m;
    }
    cache_busy.clear(std::memory_order_release);
    return found;
}

bool in_bounds(size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

}  // namespace

const char* elf_find_function(const void* image, size_t size, uintptr_t file_address,
                              uintptr_t& offset) {
    if (!image || size < sizeof(ElfW(Ehdr))) return nullptr;
    const unsigned char* bytes = static_cast<const unsigned char*>(image);
    const ElfW(Ehdr)* eh = static_cast<const ElfW(Ehdr)*>(image);
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) return nullptr;
    if (eh->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return nullptr;
    if (eh->e_shentsize != sizeof(ElfW(Shdr))) return nullptr;
    if (!in_bounds(size, eh->e_shoff, static_cast<uint64_t>(eh->e_shnum) * sizeof(ElfW(Shdr)))) {
        return nullptr;
    }
    const ElfW(Shdr)* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + eh->e_shoff);
    // The full table when the file has one, else the dynamic one.
    const ElfW(Shdr)* symtab = nullptr;
    for (int pass = 0; pass < 2 && !symtab; pass++) {
        unsigned type = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (unsigned i = 0; i < eh->e_shnum; i++) {
            if (sections[i].sh_type == type) {
                symtab = &sections[i];
                break;
            }
        }
    }
    if (!symtab || symtab->sh_link >= eh->e_shnum) return nullptr;
    const ElfW(Shdr)* strtab = &sections[symtab->sh_link];
    if (!in_bounds(size, symtab->sh_offset, symtab->sh_size)) return nullptr;
    if (!in_bounds(size, strtab->sh_offset, strtab->sh_size)) return nullptr;
    const ElfW(Sym)* syms = reinterpret_cast<const ElfW(Sym)*>(bytes + symtab->sh_offset);
    size_t count = symtab->sh_size / sizeof(ElfW(Sym));
    const char* strings = reinterpret_cast<const char*>(bytes + strtab->sh_offset);
    const ElfW(Sym)* best = nullptr;
    for (size_t i = 0; i < count; i++) {
        const ElfW(Sym)& s = syms[i];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
        if (s.st_value > file_address) continue;
        uintptr_t length = s.st_size ? s.st_size : 1;
        if (file_address - s.st_value >= length) continue;
        if (!best || s.st_value > best->st_value) best = &s;
    }
    if (!best || best->st_name >= strtab->sh_size) return nullptr;
    const char* name = strings + best->st_name;
    if (!memchr(name, 0, strtab->sh_size - best->st_name)) return nullptr;
    offset = file_address - best->st_value;
    return name;
}

bool lookup_symbol(const void* address, SYMBOL_INFO& out) {
    out.image = "";
    out.name = nullptr;
    out.offset = 0;
    Dl_info info;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (!dladdr(address, &info)) {
        if (!in_main_program_code(a)) return false;
        info.dli_fname = main_program_path;
        info.dli_fbase = reinterpret_cast<void*>(main_program_base());
        info.dli_sname = nullptr;
        info.dli_saddr = nullptr;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    bool is_main = base == main_program_base();
    out.image = is_main ? main_program_path : (info.dli_fname ? info.dli_fname : "");
    out.offset = a - base;
    if (info.dli_sname && info.dli_saddr) {
        out.name = info.dli_sname;
        out.offset = a - reinterpret_cast<uintptr_t>(info.dli_saddr);
        return true;
    }
    // The main program's file is opened through /proc: its path may have been replaced.
    const MAPPED_IMAGE* m = mapped_image(info.dli_fbase, is_main ? "/proc/self/exe" : out.image);
    if (!m || !m->data) return true;
    const ElfW(Ehdr)* eh = static_cast<const ElfW(Ehdr)*>(m->data);
    // A position-dependent executable's symbols carry absolute addresses.
    uintptr_t file_address = (m->size >= sizeof(ElfW(Ehdr)) && eh->e_type == ET_EXEC) ? a : a - base;
    uintptr_t off = 0;
    const char* name = elf_find_function(m->data, m->size, file_address, off);
    if (name) {
        out.name = name;
        out.offset = off;
    }
    return true;
}
