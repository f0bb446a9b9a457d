// The reader's building blocks on their own: the integer conversion, the error context,
// node construction and growth, FindChild, and freeing.
#include "zjson_support.h"

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;
using mivra::ConvertError;
using mivra::Exception;
using mivra::JsonNode;
using mivra::NodeKind;
using mivra::StrToInt;
using mivra::TJsonParser;
using zjson_test::Dump;
using zjson_test::Ok;

namespace {

// Exercises the parts of the JSON reader directly, then through whole parsers built from HTTP
// answers. Nodes made by the Internals functions are held in an Owned pointer, which hands them to
// FreeNode; once added to a container, a node is freed with it and must have no other owner.
// Integer conversion, error context and ParseItem are checked by parameterised tables, the rest by
// plain tests. Dump turns a tree into text, so that two trees can be compared as strings. Nodes
// returned by FindChild stay the parser's and are used while it lives.
struct NodeFree {
    void operator()(JsonNode *node) const { TJsonParser::Internals::FreeNode(node); }
};
using Owned = std::unique_ptr<JsonNode, NodeFree>;

// Turns an expected exception into a string that can be compared. The fallback text equals none of
// the expected messages, so a call that raises nothing fails the comparison instead of passing
// unnoticed.
template <class Fn> std::string MessageOf(Fn &&fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        // The message is copied into the returned string before the exception object is gone.
        return e.what();
    }
    return "(nothing raised)";
}

// ---- Integer conversion ----

struct Conversion {
    // A std::string rather than a C string, because one row has a zero byte inside its text.
    std::string text;
    std::optional<int32_t> value; // absent: conversion error
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as the struct.
void PrintTo(const Conversion &c, std::ostream *os) {
    *os << "'" << c.text << "'";
}

class StrToIntTable : public testing::TestWithParam<Conversion> {};

TEST_P(StrToIntTable, AcceptsOnlyTheDocumentedForms) {
    const Conversion &c = GetParam();
    // Tests whether a value is present, not whether it is nonzero: the row for "0" takes this
    // branch too.
    if (c.value) {
        EXPECT_EQ(StrToInt(c.text), *c.value) << "'" << c.text << "'";
    } else {
        // Caught by hand because the message is checked along with the exception type.
        try {
            const int32_t got = StrToInt(c.text);
            ADD_FAILURE() << "'" << c.text << "' gave " << got;
        } catch (const ConvertError &e) {
            // what() is a C string: a zero byte in the text ends the shown message.
            const std::string message = "'" + c.text + "' is not a valid integer value";
            // For the text "1" followed by a zero byte the expected message shrinks to "'1".
            // Without a zero byte find gives npos and substr keeps the whole message.
            EXPECT_EQ(std::string(e.what()), message.substr(0, message.find('\0')));
        }
    }
}

// Decimal text must fit a signed 32-bit number, while hexadecimal text fills the 32 bits as they
// are, so 0XFFFFFFFF gives -1 and $80000000 the smallest integer. Leading zeros do not count
// towards the width, but 0x100000000 needs a 33rd bit and is refused. Blanks are accepted in front
// only, a tab not at all, and a sign cannot be combined with a hexadecimal prefix.
INSTANTIATE_TEST_SUITE_P(
    Forms, StrToIntTable,
    testing::Values(Conversion{"0", 0}, Conversion{"123", 123}, Conversion{"+5", 5},
                    Conversion{"-5", -5}, Conversion{"  42", 42}, Conversion{"007", 7},
                    Conversion{"2147483647", 2147483647}, Conversion{"-2147483648", INT32_MIN},
                    Conversion{"$FF", 255}, Conversion{"xff", 255}, Conversion{"X1f", 31},
                    Conversion{"0x7FFFFFFF", 2147483647}, Conversion{"0XFFFFFFFF", -1},
                    Conversion{" $80000000", INT32_MIN}, Conversion{"0x00000000FF", 255},
                    Conversion{"2147483648", std::nullopt}, Conversion{"-2147483649", std::nullopt},
                    Conversion{"99999999999999999999", std::nullopt},
                    Conversion{"0x100000000", std::nullopt}, Conversion{"0x", std::nullopt},
                    Conversion{"$", std::nullopt}, Conversion{"", std::nullopt},
                    Conversion{"  ", std::nullopt}, Conversion{"12 ", std::nullopt},
                    Conversion{"1a", std::nullopt}, Conversion{"$G", std::nullopt},
                    Conversion{"-0x10", std::nullopt}, Conversion{"+-1", std::nullopt},
                    Conversion{"- 1", std::nullopt}, Conversion{"\t1", std::nullopt},
                    Conversion{"1\0"s, std::nullopt}));

// ---- Error context ----

struct Context {
    std::string W;
    // Counts from 1 and may lie beyond the end of the text.
    size_t pos;
    std::string message;
};

// Prints the length instead of the text, which keeps the parameter short in test listings.
void PrintTo(const Context &c, std::ostream *os) {
    *os << c.W.size() << " characters, at " << c.pos;
}

class RaiseParseErrorTable : public testing::TestWithParam<Context> {};

// The character at the position comes right after the star. With k40 and position 30 that is '3':
// characters 20 to 29 stand before the star and 30 to 39 after it.
TEST_P(RaiseParseErrorTable, ShowsTenCharactersEachSide) {
    const Context &c = GetParam();
    try {
        TJsonParser::Internals::RaiseParseError(c.W, c.pos, "bad");
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Forty different characters, so an expected window can match at one place only and a shift by one
// is visible.
const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
const std::string k60 = k40 + "EFGHIJKLMNOPQRSTUVWX";

// Near the start or the end the window gets shorter and is not padded. Past the end the ten places
// before the position are still counted: at 42 they are 32 to 41, of which nine exist. At 1000
// none exist, and the star stands alone.
INSTANTIATE_TEST_SUITE_P(Windows, RaiseParseErrorTable,
                         testing::Values(Context{k40, 1, "bad near *abcdefghij"},
                                         Context{k40, 3, "bad near ab*cdefghijkl"},
                                         Context{k40, 5, "bad near abcd*efghijklmn"},
                                         Context{k40, 30, "bad near tuvwxyz012*3456789ABC"},
                                         Context{k40, 39, "bad near 23456789AB*C"},
                                         Context{k40, 40, "bad near 3456789ABC*"},
                                         Context{k40, 41, "bad near 456789ABCD*"},
                                         Context{k40, 42, "bad near 56789ABCD*"},
                                         Context{k60, 50, "bad near DEFGHIJKLM*NOPQRSTUVW"},
                                         Context{"", 1, "bad near *"},
                                         Context{k40, 1000, "bad near *"}));

// ---- Node construction and growth ----

TEST(Nodes, ScalarsHoldTheirKindAndValue) {
    // The s suffix keeps the zero byte in the literal; a plain C string would end after the "a".
    Owned text(TJsonParser::Internals::NewStringNode("s", "a\0b"s));
    EXPECT_EQ(text->kind, NodeKind::String);
    // Reads one byte more than the three given, to see that the value is closed by a zero of its
    // own even when it contains one.
    EXPECT_EQ(std::string(text->textValue, 4), "a\0b\0"s);

    Owned number(TJsonParser::Internals::NewNumberNode("n", -7));
    EXPECT_EQ(number->kind, NodeKind::Number);
    EXPECT_EQ(number->intValue, -7);

    Owned yes(TJsonParser::Internals::NewBooleanNode("y", true));
    Owned no(TJsonParser::Internals::NewBooleanNode("n", false));
    EXPECT_EQ(yes->kind, NodeKind::Boolean);
    EXPECT_EQ(yes->boolValue, 1);
    EXPECT_EQ(no->boolValue, 0);
}

// Default-constructed arguments must yield an empty name and a readable empty value, not a null
// pointer.
TEST(Nodes, EmptyViewsMakeEmptyNamesAndValues) {
    Owned text(TJsonParser::Internals::NewStringNode({}, {}));
    EXPECT_EQ(text->Name(), "");
    EXPECT_EQ(text->textValue[0], '\0');
    // Positions count from 1, so this is the opening bracket.
    size_t pos = 1;
    Owned array(TJsonParser::Internals::ParseItem(TJsonParser::Internals::ParseState::ExpectValue,
                                                  {}, "[] ", pos, 0));
    EXPECT_EQ(Dump(array.get()), "[]");
}

TEST(Nodes, NamesAreCutTo64Characters) {
    const std::string name70(70, 'n');
    // The limit is tested on both sides: 64 characters are kept whole, and the 65th is the first
    // to be dropped.
    for (const auto &[given, kept] : std::vector<std::pair<std::string, size_t>>{
             {"", 0}, {std::string(64, 'n'), 64}, {std::string(65, 'n'), 64}, {name70, 64}}) {
        Owned node(TJsonParser::Internals::NewStructNode(given));
        EXPECT_EQ(node->Name(), given.substr(0, kept));
    }
}

TEST(Nodes, ContainersGrowByTenInOrder) {
    for (const bool isStruct : {true, false}) {
        Owned container(isStruct ? TJsonParser::Internals::NewStructNode("c")
                                 : TJsonParser::Internals::NewArrayNode("c"));
        EXPECT_EQ(container->itemCount, 0);
        EXPECT_EQ(container->capacity, 10);
        // Each pair is an item count and the capacity expected at that count. The array grows when
        // an item no longer fits, not when it becomes full: 20 items still sit in 20 slots, and
        // the 21st brings 30.
        const std::vector<std::pair<int, int>> expected{{10, 10}, {11, 20}, {20, 20}, {21, 30}};
        int added = 0;
        for (const auto &[count, capacity] : expected) {
            // The counter runs on from pair to pair, so the steps add 10, 1, 9 and 1 items to the
            // same container.
            for (; added < count; ++added) {
                // Owned by the container once added, which is why it is not wrapped in Owned.
                JsonNode *child =
                    TJsonParser::Internals::NewNumberNode(std::to_string(added), added);
                if (isStruct)
                    TJsonParser::Internals::AddStructMember(container.get(), child);
                else
                    TJsonParser::Internals::AddArrayItem(container.get(), child);
            }
            EXPECT_EQ(container->itemCount, count);
            EXPECT_EQ(container->capacity, capacity);
        }
        // After two growths the 21 items must still be in the order they were added; each one's
        // value is its index.
        for (int i = 0; i < added; ++i)
            EXPECT_EQ(container->items[i]->intValue, i);
    }
}

TEST(Nodes, AddingToTheWrongContainerRaises) {
    Owned array(TJsonParser::Internals::NewArrayNode("a"));
    Owned object(TJsonParser::Internals::NewStructNode("s"));
    Owned text(TJsonParser::Internals::NewStringNode("t", "v"));
    // Stays in its own Owned pointer, because a refused add must leave the node with the caller.
    // If the container kept it as well, it would be freed twice.
    Owned child(TJsonParser::Internals::NewNumberNode("n", 1));
    // Covers a container of the other kind, a scalar and no node at all. The cast gives the list
    // one element type.
    for (JsonNode *notStruct : {array.get(), text.get(), static_cast<JsonNode *>(nullptr)})
        EXPECT_EQ(
            MessageOf([&] { TJsonParser::Internals::AddStructMember(notStruct, child.get()); }),
            "container is not struct type");
    for (JsonNode *notArray : {object.get(), text.get(), static_cast<JsonNode *>(nullptr)})
        EXPECT_EQ(MessageOf([&] { TJsonParser::Internals::AddArrayItem(notArray, child.get()); }),
                  "container is not array type");
    // The containers must come out of the refused calls unchanged.
    EXPECT_EQ(array->itemCount, 0);
    EXPECT_EQ(object->itemCount, 0);
}

TEST(Nodes, FreeingAVeryDeepTreeDoesNotRecurse) {
    // Far deeper than the reader ever builds, freed on a thread whose stack is a small
    // fraction of what a recursive free needs: recursion would end the child by a signal.
    // LeakSanitizer sees anything left behind. Each level also holds a leaf.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in a child process, so a stack overflow ends that process and not the test
    // program. It exits with 0 after the thread has been joined and with 2 if the thread could not
    // be started; the empty pattern accepts whatever it prints.
    EXPECT_EXIT(
        {
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, 512 * 1024);
            pthread_t thread;
            const auto freeDeepTree = [](void *) -> void * {
                Owned top(TJsonParser::Internals::NewArrayNode("root"));
                // Points at the deepest container without owning it; the whole chain hangs from
                // top.
                JsonNode *bottom = top.get();
                for (int i = 0; i < 200000; ++i) {
                    const bool array = bottom->kind == NodeKind::Array;
                    // Arrays and structs alternate, so freeing has to step down through both
                    // kinds.
                    JsonNode *next = array ? TJsonParser::Internals::NewStructNode("0")
                                           : TJsonParser::Internals::NewArrayNode("a");
                    JsonNode *leaf = TJsonParser::Internals::NewStringNode("s", "leaf");
                    // The leaf comes before the deep child in an array and after it in a struct.
                    // Freeing therefore meets siblings on both sides of the way down.
                    if (array) {
                        TJsonParser::Internals::AddArrayItem(bottom, leaf);
                        TJsonParser::Internals::AddArrayItem(bottom, next);
                    } else {
                        TJsonParser::Internals::AddStructMember(bottom, next);
                        TJsonParser::Internals::AddStructMember(bottom, leaf);
                    }
                    bottom = next;
                }
                // Frees the tree here, on the thread with the small stack, which is the step under
                // test.
                top.reset();
                // Freeing no node at all must be harmless.
                TJsonParser::Internals::FreeNode(nullptr);
                return nullptr;
            };
            if (pthread_create(&thread, &attributes, freeDeepTree, nullptr) != 0) std::exit(2);
            pthread_join(thread, nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- ParseItem on its own ----

struct Item {
    // ExpectName means the text begins with a quoted name; ExpectValue means it begins with the
    // value and the name comes from the caller.
    TJsonParser::Internals::ParseState start;
    std::string name;
    std::string W;
    size_t endPos;    // where the position is left
    std::string tree; // Dump of the node made
};

void PrintTo(const Item &c, std::ostream *os) {
    *os << c.W;
}

class ParseItemTable : public testing::TestWithParam<Item> {};

TEST_P(ParseItemTable, LeavesThePositionOnTheNextCharacter) {
    const Item &c = GetParam();
    size_t pos = 1;
    Owned node(TJsonParser::Internals::ParseItem(c.start, c.name, c.W, pos, 0));
    // Fatal, because the tree is read through this pointer next.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Dump(node.get()), c.tree);
    EXPECT_EQ(pos, c.endPos);
}

using PS = TJsonParser::Internals::ParseState;
// End positions count from 1 and name the first character not consumed. In "a":12, the quoted name
// takes 1 to 3, the colon 4 and the digits 5 and 6, which leaves the comma at 7. The TrUe row
// shows that boolean words are matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Items, ParseItemTable,
    testing::Values(Item{PS::ExpectName, "", R"("a":12,)", 7, "a=12"},        // on the comma
                    Item{PS::ExpectName, "", R"("s":"xy" )", 9, R"(s="xy")"}, // past the quote
                    Item{PS::ExpectName, "", R"( "w" : TrUe})", 12, "w=true"},
                    Item{PS::ExpectValue, "7", "-12]", 4, "7=-12"},
                    Item{PS::ExpectValue, "", "{\"k\":[]} tail", 9, "{k[]}"},
                    // A caller's name gets the written name appended.
                    Item{PS::ExpectName, "pre", R"("fix":0 )", 8, "prefix=0"}));

// ---- FindChild ----

const char kLamp[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
    R"({"module":{"productName":"Mivra-Color","serialNumber":"ZHUELMP1-00A1F","logicalName":"desk",)"
    R"("productId":62,"persistentSettings":0,"upTime":81234,"rebootCountdown":0},)"
    R"("colorLed1":{"logicalName":"","advertisedValue":"FF8000","rgbColor":16744448,)"
    R"("hslColor":1507199,"rgbMove":{"moving":0,"target":0,"ms":0},"rgbColorAtPowerOn":0},)"
    R"("colorLed2":{"hslColor":255,"ok":true},"list":[10,"b",{"c":1}],"Module":1,"module":2})";

TEST(FindChild, FindsStructMembersByExactName) {
    TJsonParser parser(kLamp);
    // A null parent stands for the root, as the comparison with parser.root further down confirms.
    JsonNode *led = parser.FindChild(nullptr, "colorLed1");
    ASSERT_NE(led, nullptr);
    JsonNode *hsl = parser.FindChild(led, "hslColor");
    ASSERT_NE(hsl, nullptr);
    EXPECT_EQ(hsl->kind, NodeKind::Number);
    EXPECT_EQ(hsl->intValue, 1507199);

    JsonNode *module = parser.FindChild(nullptr, "module");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->kind, NodeKind::Struct); // the first of the two "module" members
    // Names are compared with their case, so this is a different member from "module".
    EXPECT_EQ(parser.FindChild(nullptr, "Module")->intValue, 1);
    EXPECT_EQ(parser.FindChild(parser.root, "colorLed2"), parser.FindChild(nullptr, "colorLed2"));
    // Wrong case, a mere prefix and an empty name all count as absent: the answer is null and
    // nothing is raised.
    EXPECT_EQ(parser.FindChild(nullptr, "colorled1"), nullptr);
    EXPECT_EQ(parser.FindChild(nullptr, "colorLed"), nullptr);
    EXPECT_EQ(parser.FindChild(nullptr, ""), nullptr);
    EXPECT_EQ(std::string(parser.FindChild(module, "serialNumber")->textValue), "ZHUELMP1-00A1F");
}

// Number, boolean and string parents give null even for "0", which would be a valid index in a
// nonempty array.
TEST(FindChild, ScalarParentsHaveNoChildren) {
    TJsonParser parser(kLamp);
    JsonNode *led2 = parser.FindChild(nullptr, "colorLed2");
    for (const char *scalar : {"hslColor", "ok"})
        EXPECT_EQ(parser.FindChild(parser.FindChild(led2, scalar), "0"), nullptr) << scalar;
    JsonNode *name = parser.FindChild(parser.FindChild(nullptr, "module"), "logicalName");
    EXPECT_EQ(parser.FindChild(name, "0"), nullptr);
}

TEST(FindChild, NamesBeyond64CharactersNeverMatch) {
    // Stored as 60 times "x" followed by "0123", which makes 64 characters. The name searched for
    // is not cut in the same way, so the full 70 characters miss while the first 64 match.
    const std::string name70 = std::string(60, 'x') + "0123456789";
    TJsonParser parser(Ok("{\"" + name70 + "\":1}"));
    EXPECT_EQ(parser.FindChild(nullptr, name70), nullptr);
    ASSERT_NE(parser.FindChild(nullptr, name70.substr(0, 64)), nullptr);
    EXPECT_EQ(parser.FindChild(nullptr, name70.substr(0, 64))->intValue, 1);
}

TEST(FindChild, ArrayIndexesAndTheirErrors) {
    TJsonParser parser(kLamp);
    const JsonNode *list = parser.FindChild(nullptr, "list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(parser.FindChild(list, "0")->intValue, 10);
    // An index goes through the same conversion as any integer text: a leading blank is allowed
    // and "$2" is hexadecimal. Array items carry their index as their name.
    EXPECT_EQ(parser.FindChild(list, " 1")->Name(), "1");
    EXPECT_EQ(parser.FindChild(list, "2")->kind, NodeKind::Struct);
    EXPECT_EQ(parser.FindChild(list, "$2"), parser.FindChild(list, "2"));

    struct Bad {
        std::string index;
        std::string message;
        // Tells which exception type is due: true for text that is no integer, false for an
        // integer outside the array.
        bool conversion;
    };
    // The list has three items, so 2 is the last valid index. An index too high is reported
    // against the count, a negative one against zero.
    for (const Bad &bad : std::vector<Bad>{
             {"3", "index out of bounds 3>=3", false},
             {"5", "index out of bounds 5>=3", false},
             {"2147483647", "index out of bounds 2147483647>=3", false},
             {"-1", "index out of bounds -1<0", false},
             {"-2147483648", "index out of bounds -2147483648<0", false},
             {"x", "'x' is not a valid integer value", true},
             {"", "'' is not a valid integer value", true},
         }) {
        try {
            parser.FindChild(list, bad.index);
            ADD_FAILURE() << "index '" << bad.index << "' answered";
        } catch (const ConvertError &e) {
            // Handlers are tried in order, so a ConvertError ends up here and other exceptions of
            // the library in the next one. The flag then shows whether the right type was raised.
            EXPECT_TRUE(bad.conversion) << e.what();
            EXPECT_EQ(std::string(e.what()), bad.message);
        } catch (const Exception &e) {
            EXPECT_FALSE(bad.conversion) << e.what();
            EXPECT_EQ(std::string(e.what()), bad.message);
        }
    }
}

TEST(FindChild, ArrayRootAndEmptyArray) {
    // With an array as root, a null parent takes an index instead of a member name.
    TJsonParser parser(Ok("[[],\"x\"]"));
    EXPECT_EQ(std::string(parser.FindChild(nullptr, "1")->textValue), "x");
    EXPECT_EQ(MessageOf([&] { parser.FindChild(parser.FindChild(nullptr, "0"), "0"); }),
              "index out of bounds 0>=0");
}

TEST(FindChild, NoTreeAnswersAbsent) {
    // An answer without a body leaves the parser with no root. Searching it must return null, even
    // for a name that looks like an index.
    TJsonParser parser("HTTP/1.1 404 Not Found\r\n\r\n");
    ASSERT_EQ(parser.root, nullptr);
    EXPECT_EQ(parser.FindChild(nullptr, "module"), nullptr);
    EXPECT_EQ(parser.FindChild(nullptr, "0"), nullptr);
}

// ---- Reuse of freed nodes ----

TEST(Reuse, TreesBuiltAgainAndOnOtherThreadsAreTheSame) {
    // Freed nodes and slot arrays are used again for later trees, per thread; every tree
    // must come out whole whatever was freed before it, and a thread's end frees its stock.
    const std::string wide = Ok("[" + std::string(300, '[') + std::string(300, ']') + ",{" +
                                R"("a":"x","b":[1,2,3,4,5,6,7,8,9,10,11],"c":true})" + "]");
    // Reference dumps, made before any other thread runs. The two parsers end with the block, so
    // the rounds below start with freed nodes at hand on this thread.
    std::string expected[2];
    {
        TJsonParser lamp(kLamp), other(wide);
        expected[0] = Dump(lamp.root);
        expected[1] = Dump(other.root);
    }
    auto work = [&](std::vector<std::string> &seen) {
        for (int round = 0; round < 50; ++round) {
            TJsonParser first(kLamp);
            // Held by pointer so that it can be freed before the tree built earlier.
            auto second = std::make_unique<TJsonParser>(wide);
            seen.push_back(Dump(first.root));
            second.reset(); // freed while another tree is alive
            // Built right after the second tree was freed and while the first still lives, so
            // memory used again must not disturb the first or show up in the third.
            TJsonParser third(wide);
            seen.push_back(Dump(third.root));
        }
    };
    // Sized before the threads start, so the references handed to them stay valid, and each thread
    // appends to its own entry.
    std::vector<std::vector<std::string>> seen(4);
    {
        std::vector<std::thread> threads;
        for (size_t t = 1; t < seen.size(); ++t)
            threads.emplace_back(work, std::ref(seen[t]));
        // This thread does the same work in the first entry while the other three run.
        work(seen[0]);
        for (auto &thread : threads)
            thread.join();
    }
    for (const auto &dumps : seen) {
        // Fifty rounds with two dumps each.
        ASSERT_EQ(dumps.size(), 100u);
        // Dumps were stored in turn, the lamp at even indexes and the wide answer at odd ones,
        // which i % 2 maps to the matching reference.
        for (size_t i = 0; i < dumps.size(); ++i)
            ASSERT_EQ(dumps[i], expected[i % 2]) << i;
    }
}

// ---- Runs of name and string characters ----

TEST(Runs, EndExactlyAtTheFirstQuoteOrControlCode) {
    // Names and values are taken in runs; whatever the run's length and wherever its end
    // falls, it must end at the same character as one read character by character. Bytes
    // from 128 up, blanks and DEL are ordinary.
    const std::string filler = "a \x7f\x80\xa2\xff!#~\x9f\xe0 \xdd\\b";
    // The filler is 15 characters long, so over these lengths the run ends on each of them. At
    // lengths 14 and 29 it ends on the backslash, and the quote after it must still close the run:
    // a backslash escapes nothing here.
    for (size_t length = 0; length <= 40; ++length) {
        std::string run;
        for (size_t i = 0; i < length; ++i)
            run += filler[i % filler.size()];
        // The quote is the one valid end; the four control codes must be refused.
        for (const char end : {'"', '\x01', '\x1f', '\n', '\0'}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", ending " +
                         std::to_string(static_cast<int>(end)));
            for (const bool inName : {true, false}) {
                // More quotes and control codes follow the end, in the same eight bytes.
                const std::string tail = end != '"' ? std::string(1, end) + "\"q\x01 \"\":1}"
                                         : inName   ? "\":\"x\"}\x01\""
                                                    : "\"}\x01\"\x01";
                // The same run and tail are placed once as a member's name and once as the value
                // of "k".
                const std::string body = inName ? "{\"" + run + tail : "{\"k\":\"" + run + tail;
                try {
                    TJsonParser parser(Ok(body));
                    // Reaching this line means the text was parsed, which is right for the closing
                    // quote alone.
                    ASSERT_EQ(end, '"') << "accepted";
                    const JsonNode *first = parser.root->items[0];
                    if (inName) {
                        EXPECT_EQ(first->Name(), run.substr(0, JsonNode::kMaxName));
                    } else {
                        // The run contains no zero byte, so reading the value as a C string gives
                        // all of it.
                        EXPECT_EQ(std::string(first->textValue), run);
                    }
                } catch (const Exception &e) {
                    // The counterpart of the check above: a run closed by a quote must not raise.
                    ASSERT_NE(end, '"') << e.what();
                    const std::string message = e.what();
                    const std::string expected =
                        inName ? "invalid char: was expecting an identifier compliant char near "
                               : "invalid char: was expecting string value near ";
                    // rfind from position 0 compares the beginning of the message only.
                    EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
                    // The ten characters before the "*" end with the run.
                    const size_t star = message.size() - (end == '\0' ? 1 : 11);
                    // Normally the star is followed by ten characters and so stands 11 from the
                    // end. When the run ends in a zero byte, what() stops at that byte and the
                    // star is the last character seen.
                    ASSERT_EQ(message[star], '*') << message;
                    const std::string before =
                        message.substr(expected.size(), star - expected.size());
                    // The reader places "root" : in front of the body, and the context window can
                    // reach back into it. For an empty run in a name the text up to the end is
                    // "root" : {" with 11 characters, of which the last ten are shown.
                    const std::string w = "\"root\" : " + body.substr(0, body.size() - tail.size());
                    EXPECT_EQ(before, w.substr(w.size() - std::min<size_t>(10, w.size())));
                    // With a zero byte nothing after the star is visible, so there is nothing to
                    // compare. Otherwise the window starts with the control code itself and shows
                    // the ten characters of the tail.
                    if (end != '\0') {
                        EXPECT_EQ(message.substr(star + 1), tail.substr(0, 10));
                    }
                }
            }
        }
    }
}

} // namespace
