// The plain way of the filter's work: read a JSON document, prune it as the
// configuration's lists say, turn it back into text as the file-save
// library does and write it.
//
//     scrubfirm_baseline IN OUT [LISTS]
//
// LISTS holds one entry a line, "KIND<TAB>IDENTIFIER<TAB>ATTR,ATTR,...":
// KIND R (reverse: the groups of a record whose strings contain the
// identifier keep only the members every attribute matches), E (exclusion:
// they lose the members any attribute matches) or W (wildcard, no
// identifier: every record's groups lose them). Letter case is ignored; an
// attribute "Pre*" matches the names that begin with "Pre", any other the
// name equal to it. The groups are the objects of a record's last element.
// Without LISTS nothing is pruned: the read and the write alone.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <json-c/json.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct Entry
{
    char kind;
    std::string identifier; // lower case
    std::vector<std::string> attributes;
};

bool nameMatches(const std::string& attribute, const char* name)
{
    const auto star = attribute.find('*');
    if (star == std::string::npos) {
        return strcasecmp(attribute.c_str(), name) == 0;
    }
    return strncasecmp(attribute.c_str(), name, star) == 0;
}

bool anyMatches(const Entry& e, const char* name)
{
    for (const auto& a : e.attributes) {
        if (nameMatches(a, name)) {
            return true;
        }
    }
    return false;
}

bool allMatch(const Entry& e, const char* name)
{
    for (const auto& a : e.attributes) {
        if (!nameMatches(a, name)) {
            return false;
        }
    }
    return true;
}

// Deletes the members of each group of `last` for which `drop` is true.
template <typename Drop>
void pruneGroups(json_object* last, Drop drop)
{
    json_object_object_foreach(last, groupName, group)
    {
        (void)groupName;
        if (!json_object_is_type(group, json_type_object)) {
            continue;
        }
        std::vector<std::string> gone;
        json_object_object_foreach(group, name, value)
        {
            (void)value;
            if (drop(name)) {
                gone.emplace_back(name);
            }
        }
        for (const auto& name : gone) {
            json_object_object_del(group, name.c_str());
        }
    }
}

std::vector<Entry> readLists(const char* path)
{
    std::vector<Entry> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        if (line.empty() || tab1 == std::string::npos || tab2 == std::string::npos) {
            continue;
        }
        Entry e{line[0], line.substr(tab1 + 1, tab2 - tab1 - 1), {}};
        for (auto& c : e.identifier) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (size_t pos = tab2 + 1; pos <= line.size();) {
            auto comma = line.find(',', pos);
            if (comma == std::string::npos) {
                comma = line.size();
            }
            if (comma > pos) {
                e.attributes.push_back(line.substr(pos, comma - pos));
            }
            pos = comma + 1;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

void prune(json_object* doc, const std::vector<Entry>& entries)
{
    const size_t records = json_object_array_length(doc);
    std::vector<std::string> strings;
    for (size_t i = 0; i < records; ++i) {
        json_object* record = json_object_array_get_idx(doc, i);
        const size_t n = json_object_array_length(record);
        if (!json_object_is_type(record, json_type_array) || n == 0) {
            continue;
        }
        json_object* last = json_object_array_get_idx(record, n - 1);
        if (!json_object_is_type(last, json_type_object)) {
            continue;
        }
        strings.clear();
        for (size_t j = 0; j < n; ++j) {
            json_object* element = json_object_array_get_idx(record, j);
            if (json_object_is_type(element, json_type_string)) {
                std::string s = json_object_get_string(element);
                for (auto& c : s) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                strings.push_back(std::move(s));
            }
        }
        for (const Entry& e : entries) {
            bool applies = e.kind == 'W';
            for (size_t k = 0; !applies && k < strings.size(); ++k) {
                applies = strings[k].find(e.identifier) != std::string::npos;
            }
            if (!applies) {
                continue;
            }
            if (e.kind == 'R') {
                pruneGroups(last, [&](const char* name) { return !allMatch(e, name); });
            } else {
                pruneGroups(last, [&](const char* name) { return anyMatches(e, name); });
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s IN OUT [LISTS]\n", argv[0]);
        return 2;
    }
    json_object* doc = json_object_from_file(argv[1]);
    if (doc == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], json_util_get_last_err());
        return 1;
    }
    if (argc == 4) {
        if (!json_object_is_type(doc, json_type_array)) {
            std::fprintf(stderr, "%s: not an array of records\n", argv[1]);
            return 1;
        }
        prune(doc, readLists(argv[3]));
    }
    const char* text = json_object_to_json_string_ext(
        doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr || std::fputs(text, out) < 0 || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    json_object_put(doc);
    return 0;
}
