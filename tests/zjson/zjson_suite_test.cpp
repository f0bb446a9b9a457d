// Every file of the public JSON parsing suite, read from the shared corpora at run time: the
// reader either builds a sound tree or raises one of its own messages.
#include "zjson_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using mivra::ConvertError;
using mivra::Exception;
using mivra::JsonNode;
using mivra::NodeKind;
using mivra::TJsonParser;

namespace {

// The public suite lives beside the project, not in it; JSON_TEST_SUITE names another copy.
std::filesystem::path SuiteFolder() {
    // A variable that is set but empty still wins over the default. It gives an empty path, which
    // is no directory, so the tests are skipped.
    if (const char *folder = std::getenv("JSON_TEST_SUITE")) return folder;
    return JSON_TEST_SUITE_DEFAULT;
}

// Read once while the program starts, so changing the environment later in the run has no effect.
const std::filesystem::path kSuite = SuiteFolder();

// The message about a missing body has no context and is compared whole. The others must begin
// with a listed text followed directly by " near ", so a listed text that merely begins a
// different message doesn't match.
bool IsDocumentedMessage(const std::string &message) {
    if (message == "data  does not contain JSON data ") return true;
    // Has to be kept in step with the reader's wording: a new or changed parse message fails the
    // suite until it is listed here.
    static const char *const kParseMessages[] = {
        "expected end of",
        "invalid char: var expecting \"",
        "invalid char: was expecting an identifier compliant char",
        "invalid char: var expecting :",
        "invalid char: var expecting  \",0..9,t or f",
        "invalid char: was expecting string value",
        "unexpected value, was expecting \"true\" or \"false\"",
        "invalid char: var expecting , or }",
        "invalid char: var expecting , or ]",
        "nesting too deep",
    };
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    for (const char *prefix : kParseMessages)
        if (message.rfind(std::string(prefix) + " near ", 0) == 0) return true;
    return false;
}

// Visits every node the way a caller would: by name in structs, by index in arrays.
void WalkWithFindChild(const TJsonParser &parser) {
    // The nodes still to visit are kept in a vector, so deep files don't use up the call stack.
    // The root must not be null, as it is read without a check.
    std::vector<const JsonNode *> pending{parser.root};
    while (!pending.empty()) {
        const JsonNode *node = pending.back();
        pending.pop_back();
        if (node->kind != NodeKind::Struct && node->kind != NodeKind::Array) {
            // Numbers, strings and booleans have no children, so a search in them must come back
            // empty.
            EXPECT_EQ(parser.FindChild(node, "0"), nullptr);
            continue;
        }
        for (int32_t i = 0; i < node->itemCount; ++i) {
            const JsonNode *child = node->items[i];
            const JsonNode *found = parser.FindChild(node, child->Name());
            ASSERT_NE(found, nullptr);
            // Index names are unique within an array, so the search must return this very node. A
            // struct may hold the same name twice, and there the search may rightly give another
            // member.
            if (node->kind == NodeKind::Array) {
                EXPECT_EQ(found, child);
            }
            // Pushes the item itself, not the node found by name, so members with duplicate names
            // are each visited.
            pending.push_back(child);
        }
    }
}

TEST(JsonTestSuite, EveryFileGivesATreeOrADocumentedError) {
    if (!std::filesystem::is_directory(kSuite))
        GTEST_SKIP() << "no JSON test suite at " << kSuite
                     << " (JSON_TEST_SUITE names another place)";
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(kSuite))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            files.push_back(entry.path());
    // Without this a folder with no .json files would pass by testing nothing.
    ASSERT_FALSE(files.empty());

    int accepted = 0;
    for (const auto &file : files) {
        SCOPED_TRACE(file.filename().string());
        // Binary mode keeps line ends and control bytes as they are in the file, and the reader's
        // verdict depends on them.
        std::ifstream in(file, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), {});
        try {
            TJsonParser parser("HTTP/1.1 200 OK\r\n\r\n" + body);
            ASSERT_NE(parser.root, nullptr);
            // The body search accepts only { or [ as a first character, so a lone number or string
            // never becomes the root.
            EXPECT_TRUE(parser.root->kind == NodeKind::Struct ||
                        parser.root->kind == NodeKind::Array);
            zjson_test::ExpectSoundTree(parser.root);
            WalkWithFindChild(parser);
            ++accepted;
        } catch (const ConvertError &e) {
            // Each file gets the same valid status line, so a bad status code can't be the reason
            // for this error.
            ADD_FAILURE() << "conversion error from a 200 response: " << e.what();
        } catch (const Exception &e) {
            EXPECT_TRUE(IsDocumentedMessage(e.what())) << e.what();
        }
    }
    // Plain objects and arrays of whole numbers, strings and booleans are in the suite.
    EXPECT_GT(accepted, 0);
}

TEST(JsonTestSuite, KnownFilesGiveKnownOutcomes) {
    if (!std::filesystem::is_directory(kSuite))
        GTEST_SKIP() << "no JSON test suite at " << kSuite
                     << " (JSON_TEST_SUITE names another place)";
    struct Known {
        const char *file;
        const char *messageStart; // nullptr: accepted
    };
    // The suite's own verdict is in the first letter: y must be accepted, n rejected, i is open.
    // The table records what this reader does, which differs in places: one trailing comma passes,
    // while a lone null is refused because the body must open with { or [.
    for (const Known &known : {
             Known{"y_object_simple.json", nullptr},
             Known{"n_object_trailing_comma.json", nullptr},
             Known{"y_object_escaped_null_in_key.json", nullptr},
             Known{"n_structure_100000_opening_arrays.json", "nesting too deep near "},
             Known{"n_structure_open_array_object.json", "nesting too deep near "},
             Known{"i_structure_500_nested_arrays.json", nullptr},
             Known{"y_structure_lonely_null.json", "data  does not contain JSON data "},
             Known{"y_object_with_newlines.json", nullptr},
         }) {
        SCOPED_TRACE(known.file);
        std::ifstream in(kSuite / known.file, std::ios::binary);
        // A file that fails to open would read as an empty body and raise the message about
        // missing JSON data, which is just what y_structure_lonely_null.json expects.
        ASSERT_TRUE(in) << "missing from the suite";
        const std::string body((std::istreambuf_iterator<char>(in)), {});
        try {
            TJsonParser parser("HTTP/1.1 200 OK\r\n\r\n" + body);
            EXPECT_EQ(known.messageStart, nullptr) << "accepted";
        } catch (const Exception &e) {
            // Must be fatal, because the next line hands messageStart to rfind, which may not be
            // given a null pointer.
            ASSERT_NE(known.messageStart, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(known.messageStart, 0), 0u) << e.what();
        }
    }
}

} // namespace
