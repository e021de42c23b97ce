// Strict conversions of command-line and script words to numbers: the whole word must be the
// number, and it must be finite and in range. Pure functions.
#ifndef HAVREL_SIM_CLIENT_NUMBER_TEXT_H
#define HAVREL_SIM_CLIENT_NUMBER_TEXT_H

#include <string>

// A decimal or exponent number ("12.5", "1e9"). false leaves `out` unchanged.
bool number_from_text(const std::string& s, double& out);
// An int in decimal, 0x hexadecimal or leading-0 octal. false leaves `out` unchanged.
bool int_from_text(const std::string& s, int& out);

#endif
