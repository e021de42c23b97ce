/*
 * Exercises address-to-symbol lookup at two levels. lookup_symbol() takes a live address in this
 * process and fills in name, offset and image; elf_find_function() searches ELF bytes already in
 * memory. The first tests resolve a static function and a libc one, and the rest require failure
 * to show as false or a null pointer.
 */
#include "symbol_lookup.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Not exported: only the executable's own symbol table knows it.
__attribute__((noinline)) int local_function_for_lookup(int x) { return x * 3 + 1; }

TEST(SymbolLookup, FindsAFunctionThatIsNotExported) {
    SYMBOL_INFO s;
    const char* code = reinterpret_cast<const char*>(&local_function_for_lookup);
    // Two bytes past the entry point, so the lookup has to find the enclosing function and report
    // the distance from its start, 2.
    ASSERT_TRUE(lookup_symbol(code + 2, s));
    ASSERT_NE(nullptr, s.name);
    // A substring match, since the symbol of a C++ function in an unnamed namespace is mangled
    // around its plain name.
    EXPECT_NE(nullptr, strstr(s.name, "local_function_for_lookup"));
    EXPECT_EQ(2u, s.offset);
    EXPECT_EQ(self_exe(), s.image);
    EXPECT_EQ(4, local_function_for_lookup(1));
}

TEST(SymbolLookup, FindsAFunctionOfASharedLibrary) {
    SYMBOL_INFO s;
    ASSERT_TRUE(lookup_symbol(reinterpret_cast<const void*>(&getpid), s));
    ASSERT_NE(nullptr, s.name);
    EXPECT_NE(nullptr, strstr(s.name, "getpid"));
    EXPECT_NE(nullptr, strstr(s.image, "libc"));
}

TEST(SymbolLookup, AddressOutsideEveryImage) {
    SYMBOL_INFO s;
    int on_stack = 0;
    EXPECT_FALSE(lookup_symbol(&on_stack, s));
    EXPECT_EQ(nullptr, s.name);
}

TEST(SymbolLookup, MalformedImagesFindNothing) {
    uintptr_t offset = 0;
    std::vector<char> garbage(4096, 'x');
    EXPECT_EQ(nullptr, elf_find_function(garbage.data(), garbage.size(), 100, offset));
    EXPECT_EQ(nullptr, elf_find_function(nullptr, 0, 100, offset));
    // An ELF header whose section table lies past the end of the file.
    std::string exe = read_text(self_exe());
    std::vector<char> cut(exe.begin(), exe.begin() + 256);
    EXPECT_EQ(nullptr, elf_find_function(cut.data(), cut.size(), 100, offset));
}

}  // namespace
