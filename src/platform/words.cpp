// Word lists.
#include "platform/words.h"

// Cuts text lists into words and entries into fields, and builds blank-separated lists;
// split_words skips runs of separators and returns views into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_words(std::string_view list, std::string_view separators) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < list.size()) {
        size_t start = list.find_first_not_of(separators, i);
        if (start == std::string_view::npos)
            break;
        size_t end = list.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = list.size();
        words.push_back(list.substr(start, end - start));
        i = end;
    }
    return words;
}

// Empty fields count here, unlike in split_words: with ":" as separator, field 1 of "a::b" is ""
// and field 2 is "b". A negative or too high idx gives "".
std::string getentrybyidx_d(std::string_view entry, int idx, std::string_view separators) {
    if (idx < 0)
        return {};
    size_t start = 0;
    for (int i = 0; i < idx; i++) {
        size_t sep = entry.find_first_of(separators, start);
        if (sep == std::string_view::npos)
            return {};
        start = sep + 1;
    }
    size_t end = entry.find_first_of(separators, start);
    return std::string(entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string getentrybyidx(std::string_view entry, int idx) { return getentrybyidx_d(entry, idx, "><:,"); }

void strspcattach(std::string &list, std::string_view word) {
    if (word.empty())
        return;
    if (!list.empty())
        list += ' ';
    list += word;
}
