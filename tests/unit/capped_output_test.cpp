// The bounded copy of a tool's output: what is kept, where it is cut, and that the way the
// output arrives in pieces does not change the result.
#include "capped_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "0000001\n0000002\n..." up to n bytes: every position is recognisable.
std::string numbered(size_t n) {
    std::string s;
    char line[16];
    for (int i = 0; s.size() < n; i++) {
        snprintf(line, sizeof(line), "%07d\n", i);
        s += line;
    }
    s.resize(n);
    return s;
}

std::string cut_line(unsigned long long n) {
    return "[... " + std::to_string(n) + " bytes of output cut ...]\n";
}

}  // namespace

TEST(CappedOutput, WhatFitsIsKeptWhole) {
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(1000 - 64)}) {
        std::string text = numbered(n);
        EXPECT_EQ(text, CAPPED_OUTPUT::capped(text, 1000, 100)) << n;
    }
}

TEST(CappedOutput, LongOutputKeepsHeadAndTailWithOneCutLine) {
    struct CASE {
        size_t size;
        size_t limit, head;
    };
    const CASE cases[] = {{1000 - 63, 1000, 100}, {5000, 1000, 100}, {100000, 1000, 100},
                          {3 * 1024 * 1024 + 17, VBOX_OUTPUT_LIMIT, VBOX_OUTPUT_HEAD}};
    for (const CASE& c : cases) {
        std::string text = numbered(c.size);
        std::string kept = CAPPED_OUTPUT::capped(text, c.limit, c.head);
        EXPECT_LE(kept.size(), c.limit) << c.size;
        // Head: the first `head` bytes; it ends on a line break here, so no extra one.
        ASSERT_EQ(text.substr(0, c.head), kept.substr(0, c.head)) << c.size;
        size_t tail = c.limit - 64 - c.head;
        std::string line = cut_line(c.size - c.head - tail);
        std::string after_head = kept.substr(c.head);
        std::string sep = text[c.head - 1] == '\n' ? "" : "\n";
        ASSERT_EQ(sep + line, after_head.substr(0, sep.size() + line.size())) << c.size;
        EXPECT_EQ(text.substr(c.size - tail), after_head.substr(sep.size() + line.size()))
            << c.size;
    }
}

TEST(CappedOutput, CutLineStandsOnItsOwnLine) {
    // The head ends in the middle of a line.
    std::string text(5000, 'x');
    std::string kept = CAPPED_OUTPUT::capped(text, 1000, 99);
    EXPECT_EQ(std::string(99, 'x') + "\n" + cut_line(5000 - 99 - (1000 - 64 - 99)),
              kept.substr(0, 99 + 1 + cut_line(5000 - 99 - 837).size()));
}

TEST(CappedOutput, PiecesOfAnySizeGiveTheSameText) {
    std::string text = numbered(20000);
    std::string whole = CAPPED_OUTPUT::capped(text, 1000, 100);
    for (size_t piece : {size_t(1), size_t(7), size_t(99), size_t(100), size_t(101), size_t(936),
                         size_t(937), size_t(4096), size_t(20000)}) {
        CAPPED_OUTPUT c(1000, 100);
        for (size_t at = 0; at < text.size(); at += piece) c.append(text.substr(at, piece));
        EXPECT_EQ(text.size(), c.total());
        EXPECT_TRUE(c.cut());
        std::string out = "stale";
        c.take(out);
        EXPECT_EQ(whole, out) << piece;
        // Emptied by take: reusable.
        EXPECT_EQ(0u, c.total());
    }
}

TEST(CappedOutput, ResultCodeAtTheVeryEndSurvives) {
    std::string text(10 * 1024 * 1024, 'y');
    text += "\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
    std::string kept = CAPPED_OUTPUT::capped(text);
    EXPECT_LE(kept.size(), VBOX_OUTPUT_LIMIT);
    EXPECT_NE(std::string::npos, kept.find("(0x80bb0007)\n"));
    EXPECT_EQ(kept.find("(0x"), kept.rfind("(0x"));
}
