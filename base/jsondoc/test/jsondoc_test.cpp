/*
 * Runs a table of texts through parseJsonDocument and checks the result code, then the document
 * written back in plain form or, after a failure, the caller's pointer.
 */
#include "jsondoc/jsondoc.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>

namespace {

struct Case
{
    const char* name;
    // A std::string, so that the NUL row keeps all its 10 bytes: eight of JSON, the NUL and a
    // brace.
    std::string text;
    int result;
    const char* shown; // the document as json-c writes it back
};

TEST(JsonDocument, OnlyAWholeDocumentIsTaken)
{
    const Case cases[] = {
        {"an object", R"({"a": [1, 2]})", 0, R"({"a":[1,2]})"},
        {"blanks after it", "{\"a\": 1} \n\t\r ", 0, R"({"a":1})"},
        {"a bare number, ended by the text", "42", 0, "42"},
        {"null", "null", 0, "null"},
        {"something after the document", R"({"a": 1} {"b": 2})", -EBADMSG, nullptr},
        {"a word after it", "[1] x", -EBADMSG, nullptr},
        {"a document cut short", R"({"a": [1, )", -EBADMSG, nullptr},
        {"no document", "", -EBADMSG, nullptr},
        {"blanks only", "  \n", -EBADMSG, nullptr},
        {"not JSON", "<xml/>", -EBADMSG, nullptr},
        {"a NUL inside", std::string("{\"a\": 1}\0{", 10), -EBADMSG, nullptr},
    };
    for (const auto& c : cases) {
        // Null before each row, so that a pointer stored by a failing parse would show.
        json_object* doc = nullptr;
        EXPECT_EQ(bmc::parseJsonDocument(c.text, &doc), c.result) << c.name;
        // The code decides, not the pointer: the "null" row succeeds with `doc` still null.
        if (c.result == 0) {
            // json-c's null is the null pointer.
            EXPECT_STREQ(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN), c.shown)
                << c.name;
            json_object_put(doc);
        } else {
            EXPECT_EQ(doc, nullptr) << c.name; // untouched
        }
    }
}

} // namespace
