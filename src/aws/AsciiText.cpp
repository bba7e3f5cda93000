/*
 * Byte-wise ASCII tests, lower-casing and trimming that ignore the locale. lowerAscii returns a
 * new string, while trimAscii only narrows the view it is given.
 */
#include "aws/AsciiText.h"

namespace awswire {

bool isBlankAscii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimAscii(std::string_view text) {
    while (!text.empty() && isBlankAscii(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlankAscii(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace awswire
