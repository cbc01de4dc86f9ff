// Word lists: blank- or separator-separated words and the fields of an entry.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The words of a list, split at any of the separators; empty words are skipped.
std::vector<std::string_view> split_words(std::string_view list, std::string_view separators = " ");
// The words would point into a string that is gone at the end of the statement: keep the value
// in a variable first.
std::vector<std::string_view> split_words(std::string &&list, std::string_view separators = " ") = delete;
inline std::vector<std::string_view> split_words(const char *list, std::string_view separators = " ") {
    return split_words(std::string_view(list ? list : ""), separators);
}
// Field number idx (from 0) of an entry, split at any of ">", "<", ":" and ","; "" when absent.
std::string getentrybyidx(std::string_view entry, int idx);
std::string getentrybyidx_d(std::string_view entry, int idx, std::string_view separators);
// Appends word to list with a separating blank (no blank before the first word); an empty word
// leaves the list as it is.
void strspcattach(std::string &list, std::string_view word);

// true when the value is one of the words of the set.
inline bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    for (std::string_view s : set)
        if (v == s)
            return true;
    return false;
}
