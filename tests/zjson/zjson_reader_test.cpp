// Whole responses through the constructor: what it accepts, the tree it builds, and the exact
// message of everything it rejects.
#include "zjson_support.h"

#include <string>
#include <vector>

using namespace std::string_literals;
using mivra::ConvertError;
using mivra::Exception;
using mivra::TJsonParser;
using zjson_test::Dump;
using zjson_test::Ok;

namespace {

// One response the constructor must take, with the values it must leave in the parser. The label
// becomes part of the test's name, and the tree uses the notation Dump returns: root{a=1} is a
// struct, root[0=1] an array whose items are named by their index.
struct Accepted {
    std::string label;
    std::string response;
    int32_t statusCode;
    // Keeps the blank between code and reason, so a plain 200 response gives " OK". Without a line
    // end after the status line the message is empty, even when a reason is there.
    std::string statusMessage;
    std::string tree; // empty: no tree
};

std::string Repeat(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Joins count copies of the format with commas and puts the copy's index, from 0, in place of each
// #. The same call pattern can so write both the input and the tree expected from it.
std::string NumberedItems(const std::string &format, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        std::string item = format;
        // Each search starts at the front again and the loop ends because the digits put in never
        // contain a #. With format #=# and i = 3 the item goes from #=# to 3=# to 3=3.
        for (size_t at; (at = item.find('#')) != std::string::npos;)
            item.replace(at, 1, std::to_string(i));
        out += item;
    }
    return out;
}

// Six characters over the 64 that a name keeps, so the expected tree holds only the first 64 of
// them.
const std::string kLongName = Repeat("abcdefghij", 7); // 70 characters

// Rows with a zero byte inside need the s suffix on their literals. Without it the text would be
// converted from a C string and end at the first zero, and the row would no longer test what its
// label says.
std::vector<Accepted> AcceptedCases() {
    // Numbers are expected modulo 2^32, read as signed: 4294967295 gives -1, and 99999999999 less
    // 23 times 4294967296 gives 1215752191. The status code may be hexadecimal, so $C8 is 200 and
    // 0x194 is 404. A body counts only when { or [ follows the blank line directly, and { is
    // looked for in the whole response before [, which is why a later struct wins over an earlier
    // array.
    return {
        {"HeadersAndEmptyStruct",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 200,
         " OK", "root{}"},
        {"NotFoundHasNoTree", "HTTP/1.1 404 Not Found\r\n\r\n", 404, " Not Found", ""},
        {"OtherStatusIgnoresBody", "HTTP/1.1 500 Internal Error\r\n\r\n{broken", 500,
         " Internal Error", ""},
        {"NoLineEndGivesEmptyMessage", "HTTP/1.1 404 Not Found", 404, "", ""},
        {"StatusCodeInHexWithDollar", "HTTP/1.1 $C8 OK\r\n\r\n[1]", 200, " OK", "root[0=1]"},
        {"StatusCodeInHexWith0x", "HTTP/1.1 0x194 Gone\r\n\r\n", 404, " Gone", ""},
        {"StatusMessageKeepsEveryByte", "HTTP/1.1 200 O\0K \xE9\r\n\r\n{}"s, 200, " O\0K \xE9"s,
         "root{}"},
        {"ArrayBodyItemsNamedByIndex", Ok(R"([1,"x",true])"), 200, " OK",
         R"(root[0=1,1="x",2=true])"},
        {"BodyAfterBlankFoundLater", "HTTP/1.1 200 OK\r\n\r\n {\"a\":1}\r\n\r\n[2]", 200, " OK",
         "root[0=2]"},
        {"StructSearchWinsOverEarlierArray", "HTTP/1.1 200 OK\r\n\r\n[1]\r\n\r\n{\"b\":2}", 200,
         " OK", "root{b=2}"},
        {"TextAfterRootIgnored", Ok("{\"a\":1} trailing {{{ \0 not json"s), 200, " OK",
         "root{a=1}"},
        {"BlankCrLfBetweenTokens", Ok("{\r\n  \"a\" \r\n:\n 1 \r\n,\n\"b\":\"x\"\r\n}"), 200, " OK",
         R"(root{a=1,b="x"})"},
        {"NumbersWrapAndLoneMinus",
         Ok(R"({"a":-,"b":-5,"c":2147483648,"d":4294967296,"e":-2147483648,"f":007,)"
            R"("g":4294967295,"h":2147483647,"i":99999999999,"j":0})"),
         200, " OK",
         "root{a=0,b=-5,c=-2147483648,d=0,e=-2147483648,f=7,g=-1,h=2147483647,i=1215752191,"
         "j=0}"},
        {"WordsInAnyCase", Ok("[True,TRUE,tRuE,false,FALSE,fAlSe ]"), 200, " OK",
         "root[0=true,1=true,2=true,3=false,4=false,5=false]"},
        {"BackslashIsOrdinary", Ok(R"({"p\q":"C:\dir\"})"), 200, " OK", R"(root{p\q="C:\dir\"})"},
        {"HighBytesAreOrdinary", Ok("{\"n\xC3\xA9\":\"\xFF\x80\"}"), 200, " OK",
         "root{n\xC3\xA9=\"\xFF\x80\"}"},
        {"EmptyNameAndValue", Ok(R"({"":""})"), 200, " OK", R"(root{=""})"},
        {"OneTrailingCommaEach", Ok(R"({"a":[1,],})"), 200, " OK", "root{a[0=1]}"},
        {"DuplicateNamesKeptInOrder", Ok(R"({"a":1,"a":2})"), 200, " OK", "root{a=1,a=2}"},
        {"EmptyContainersNested", Ok("[{},[],[[]]]"), 200, " OK", "root[0{},1[],2[0[]]]"},
        {"LongNameCutTo64", Ok("{\"" + kLongName + "\":1}"), 200, " OK",
         "root{" + kLongName.substr(0, 64) + "=1}"},
        {"ArrayGrowsPastTwenty", Ok("[" + NumberedItems("#", 21) + "]"), 200, " OK",
         "root[" + NumberedItems("#=#", 21) + "]"},
        {"StructGrowsPastTen", Ok("{" + NumberedItems("\"m#\":#", 11) + "}"), 200, " OK",
         "root{" + NumberedItems("m#=#", 11) + "}"},
    };
}

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// Accepted. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Accepted &c, std::ostream *os) {
    *os << c.label;
}

class ReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, BuildsTheExpectedTree) {
    const Accepted &c = GetParam();
    TJsonParser parser(c.response);
    EXPECT_EQ(parser.statusCode, c.statusCode);
    EXPECT_EQ(parser.statusMessage, c.statusMessage);
    // An empty expected tree can't be confused with an empty container, because those are written
    // root{} and root[].
    if (c.tree.empty()) {
        EXPECT_EQ(parser.root, nullptr);
    } else {
        // Must be the fatal form: it leaves the test before a null root reaches Dump and the tree
        // check.
        ASSERT_NE(parser.root, nullptr);
        EXPECT_EQ(Dump(parser.root), c.tree);
        zjson_test::ExpectSoundTree(parser.root);
    }
}

// The labels become test names, so they must be unique within the table and hold only letters,
// digits and underscores. A blank or a hyphen in a label stops the suite from being registered.
INSTANTIATE_TEST_SUITE_P(Table, ReaderAccepts, testing::ValuesIn(AcceptedCases()),
                         [](const auto &test) { return test.param.label; });

// Tells which of the two exception types a rejected response must raise. In the table, Conversion
// goes with status codes that are not numbers and General with everything else.
enum class Kind { General, Conversion };

struct Rejected {
    std::string label;
    std::string response;
    Kind kind;
    std::string message; // full text; what() shows it up to a zero byte
};

// Parse messages end with up to ten characters before the fault, a star, and up to ten after it.
// The context comes from the text as the reader holds it, with "root" : in front of the body and
// one blank behind it. The body {"ab thus fails with t" : {"ab * where the tenth character before
// the star is that added blank. A changed body means counting both sides again.
std::vector<Rejected> RejectedCases() {
    const Kind G = Kind::General;
    const Kind C = Kind::Conversion;
    // The code's text runs from the blank after the version up to the next blank, wherever that
    // is. Two blanks in a row leave just ' ', a missing reason lets the text run on into the
    // headers, and no further blank at all leaves ''. In the nesting rows 1001 is one more than
    // the deepest level allowed, so those literals and their contexts must follow any change of
    // kMaxDepth.
    return {
        // Status line.
        {"Version10", "HTTP/1.0 200 OK\r\n\r\n{}", G, "data should start with HTTP/1.1 "},
        {"LowerCaseHttp", "http/1.1 200 OK\r\n\r\n{}", G, "data should start with HTTP/1.1 "},
        {"EmptyText", "", G, "data should start with HTTP/1.1 "},
        {"VersionWithoutBlank", "HTTP/1.1", G, "data should start with HTTP/1.1 "},
        {"NothingAfterVersion", "HTTP/1.1 ", C, "'' is not a valid integer value"},
        {"NoReasonNoLaterBlank", "HTTP/1.1 200\r\n\r\n{}", C, "'' is not a valid integer value"},
        {"NoReasonCodeRunsToNextBlank", "HTTP/1.1 200\r\nServer: lamp\r\n\r\n{}", C,
         "' 200\r\nServer:' is not a valid integer value"},
        {"TwoBlanksAfterVersion", "HTTP/1.1  200 OK\r\n\r\n{}", C,
         "' ' is not a valid integer value"},
        {"CodeNotANumber", "HTTP/1.1 2OO OK\r\n\r\n{}", C, "' 2OO' is not a valid integer value"},
        // Body search.
        {"NoBody", "HTTP/1.1 200 OK\r\n\r\n", G, "data  does not contain JSON data "},
        {"BlankBeforeBody", "HTTP/1.1 200 OK\r\n\r\n {}", G, "data  does not contain JSON data "},
        {"OnlyOneLineEndBeforeBody", "HTTP/1.1 200 OK\r\n{}", G,
         "data  does not contain JSON data "},
        {"ZeroByteBody", "HTTP/1.1 200 OK\r\n\r\n\0{}"s, G, "data  does not contain JSON data "},
        // Before a member name.
        {"TabBeforeName", Ok("{\t\"a\":1}"), G,
         "invalid char: var expecting \" near \"root\" : {*\t\"a\":1}"},
        {"UnquotedName", Ok("{a:1}"), G, "invalid char: var expecting \" near \"root\" : {*a:1}"},
        {"CommaAfterOpeningBrace", Ok(R"({,"a":1})"), G,
         R"(invalid char: var expecting " near "root" : {*,"a":1})"},
        {"ZeroByteBeforeName", Ok("{\0}"s), G,
         "invalid char: var expecting \" near \"root\" : {*\0}"s},
        // Inside a name.
        {"TabInName", Ok("{\"a\tb\":1}"), G,
         "invalid char: was expecting an identifier compliant char near oot\" : {\"a*\tb\":1}"},
        {"ZeroByteInName", Ok("{\"a\0\":1}"s), G,
         "invalid char: was expecting an identifier compliant char near oot\" : {\"a*\0\":1}"s},
        {"TextEndsInName", Ok("{\"ab"), G, "expected end of near t\" : {\"ab *"},
        // Between name and colon.
        {"MissingColon", Ok(R"({"a" 1})"), G,
         R"(invalid char: var expecting : near t" : {"a" *1})"},
        // Where a value starts.
        {"NullValue", Ok(R"({"a":null})"), G,
         R"(invalid char: var expecting  ",0..9,t or f near t" : {"a":*null})"},
        {"CommaAfterOpeningBracket", Ok("[,1]"), G,
         R"(invalid char: var expecting  ",0..9,t or f near "root" : [*,1])"},
        {"TwoCommasInArray", Ok("[1,,2]"), G,
         R"(invalid char: var expecting  ",0..9,t or f near oot" : [1,*,2])"},
        {"ZeroByteAsValue", Ok("[1,\0]"s), G,
         "invalid char: var expecting  \",0..9,t or f near oot\" : [1,*\0]"s},
        {"PlusSign", Ok("[+1]"), G,
         R"(invalid char: var expecting  ",0..9,t or f near "root" : [*+1])"},
        // Inside a string value.
        {"LineFeedInString", Ok("{\"a\":\"x\ny\"}"), G,
         "invalid char: was expecting string value near  : {\"a\":\"x*\ny\"}"},
        {"ZeroByteInString", Ok("{\"a\":\"x\0y\"}"s), G,
         "invalid char: was expecting string value near  : {\"a\":\"x*\0y\"}"s},
        {"TextEndsInString", Ok(R"({"a":"xy)"), G, R"(expected end of near  {"a":"xy *)"},
        {"EscapedQuoteEndsString", Ok(R"({"a":"x\"y"})"), G,
         R"(invalid char: var expecting , or } near  {"a":"x\"*y"})"},
        // Words.
        {"LoneT", Ok("[t]"), G,
         R"(unexpected value, was expecting "true" or "false" near root" : [t*])"},
        {"WordTooLong", Ok("[truex]"), G,
         R"(unexpected value, was expecting "true" or "false" near " : [truex*])"},
        {"TrueThenDigit", Ok("[true1]"), G,
         R"(invalid char: var expecting , or ] near t" : [true*1])"},
        // After a member or an item.
        {"FractionInStruct", Ok(R"({"a":1.5})"), G,
         R"(invalid char: var expecting , or } near " : {"a":1*.5})"},
        {"FractionInArray", Ok("[1.5]"), G,
         R"(invalid char: var expecting , or ] near root" : [1*.5])"},
        {"StructCutAfterValue", Ok(R"({"a":1)"), G,
         R"(invalid char: var expecting , or } near  : {"a":1 *)"},
        {"ArrayCutAfterValue", Ok("[1"), G,
         R"(invalid char: var expecting , or ] near oot" : [1 *)"},
        // Text ends inside a container.
        {"CutAfterOpeningBrace", Ok("{"), G, R"(expected end of near oot" : { *)"},
        {"CutAfterComma", Ok(R"({"a":1,)"), G, R"(expected end of near  {"a":1, *)"},
        // Nesting beyond the bound.
        {"ArraysOneLevelTooDeep", Ok(Repeat("[", 1001) + Repeat("]", 1001)), G,
         "nesting too deep near [[[[[[[[[[*[]]]]]]]]]"},
        {"StructsOneLevelTooDeep", Ok(Repeat("{\"a\":", 1001) + "1" + Repeat("}", 1001)), G,
         R"(nesting too deep near {"a":{"a":*{"a":1}}}})"},
        {"HundredThousandOpeningBrackets", Ok(Repeat("[", 100000)), G,
         "nesting too deep near [[[[[[[[[[*[[[[[[[[[["},
    };
}

void PrintTo(const Rejected &c, std::ostream *os) {
    *os << c.label;
}

class ReaderRejects : public testing::TestWithParam<Rejected> {};

// The expected text is cut at its first zero byte before comparing, since what() can't show more.
// ZeroByteBeforeName is therefore checked only up to its star. A message without a zero is
// compared whole, because find then gives npos.
TEST_P(ReaderRejects, RaisesTheExactMessage) {
    const Rejected &c = GetParam();
    // The message travels as a C string, so a zero byte in the context ends what is shown.
    const std::string shown = c.message.substr(0, c.message.find('\0'));
    try {
        TJsonParser parser(c.response);
        // FAIL returns from the test instead of throwing, so the handlers below don't see it.
        FAIL() << "accepted, status " << parser.statusCode;
    } catch (const ConvertError &e) {
        // Handlers are tried in order, so the narrower type has to be caught first for the kind to
        // mean anything.
        EXPECT_EQ(c.kind, Kind::Conversion) << e.what();
        EXPECT_EQ(std::string(e.what()), shown);
    } catch (const Exception &e) {
        EXPECT_EQ(c.kind, Kind::General) << e.what();
        EXPECT_EQ(std::string(e.what()), shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderRejects, testing::ValuesIn(RejectedCases()),
                         [](const auto &test) { return test.param.label; });

// Checks the bound from its allowed side, while the nesting rows of the rejected table check one
// level beyond it.
TEST(ReaderDepth, AcceptsTheDeepestAllowedNesting) {
    const int depth = TJsonParser::kMaxDepth;
    // Both bodies are exactly depth levels deep. The struct one opens depth - 1 members and puts
    // {} in the innermost, which is the last level.
    for (const std::string &body : {Repeat("[", depth) + Repeat("]", depth),
                                    Repeat("{\"a\":", depth - 1) + "{}" + Repeat("}", depth - 1)}) {
        TJsonParser parser(Ok(body));
        int levels = 0;
        // Following the first item is enough, as no container here has more than one. The root
        // counts as level 1, and the innermost container, having no items, ends the walk.
        for (const mivra::JsonNode *node = parser.root; node;
             node = node->itemCount ? node->items[0] : nullptr)
            ++levels;
        // Only the start of the body is printed, enough to tell arrays from structs without
        // thousands of brackets.
        EXPECT_EQ(levels, depth) << body.substr(0, 12);
    }
}

// The value wraps as it always did; the node also says when it did, so that a reader of
// attributes can tell 4294967296 from 0.
TEST(ReaderNumbers, SayWhenTheirDigitsDidNotFit32Bits) {
    // The sign counts when deciding whether a number fits: 2147483648 and -2147483648 both end as
    // INT32_MIN, but only the first has wrapped. One step below the minimum, -2147483649 comes
    // round to 2147483647.
    const struct {
        const char *text;
        int32_t value;
        bool wrapped;
    } cases[] = {
        {"0", 0, false},
        {"2147483647", 2147483647, false},
        {"2147483648", INT32_MIN, true},
        {"-2147483648", INT32_MIN, false},
        {"-2147483649", 2147483647, true},
        {"4294967295", -1, true},
        {"4294967296", 0, true},
        {"16777216", 16777216, false},
        {"99999999999999999999999999", 0, true},
        {"-", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TJsonParser parser(Ok(std::string("{\"n\":") + c.text + "}"));
        // A null node makes the search start at the root.
        const mivra::JsonNode *n = parser.FindChild(nullptr, "n");
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->kind, mivra::NodeKind::Number);
        // Leaves out the long row of nines, whose 0 in the table is only a filler. For that row
        // just the wrapped mark is checked.
        if (std::string_view(c.text).size() < 20) {
            EXPECT_EQ(n->intValue, c.value);
        }
        EXPECT_EQ(n->wrapped != 0, c.wrapped);
    }
}

} // namespace
