// The plain way of the filter's work: read a JSON document, turn it back
// into text as the file-save library does and write it, nothing filtered.
//
//     scrubfirm_baseline IN OUT

#include <cstdio>
#include <json-c/json.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    json_object* doc = json_object_from_file(argv[1]);
    if (doc == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], json_util_get_last_err());
        return 1;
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
