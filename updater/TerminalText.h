// Text from files and servers shown on a terminal.
#pragma once

#include <string>

// The text with every control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 replaced by "?": no escape sequence from a BIRD file
// or an update server reaches the terminal. Valid printable UTF-8 is kept.
std::string terminalText(const std::string& text);
