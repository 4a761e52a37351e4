// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/scenario_words.h"

namespace mdsim {

// Turns a scenario line into words and a text back into one word, so that what as_word writes,
// split_words reads as the same text. A quote may open inside a word, so name="a b" is one word
// with text name=a b. Words are appended to the caller's list, and those before an unterminated
// quote stay there on failure.
bool split_words(std::string_view line, std::vector<word>& words, std::string& error) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        // Only a # that starts a word opens a comment; a#b stays one word.
        if (line[i] == '#') break;
        word w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] != '"') {
                w.text += line[i++];
                continue;
            }
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size()) {
                    const char e = line[i++];
                    w.text += e == 't' ? '\t' : e;
                } else {
                    w.text += c;
                }
            }
            if (!closed) {
                error = "unterminated quote";
                return false;
            }
        }
        words.push_back(w);
    }
    return true;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out + '"';
}

std::string as_word(const std::string& text) {
    // An empty text needs quotes, or it would leave no word at all.
    const bool plain = !text.empty() && text.find_first_of(" \t\"\\#") == std::string::npos;
    return plain ? text : quote(text);
}

}  // namespace mdsim
