// The thread's stock of freed nodes: what it holds is reported, and turning it off frees it
// and keeps it empty, so that measurements without it measure what they say.
#include <gtest/gtest.h>

#include "zjson.h"

namespace {

constexpr const char *kAnswer = "HTTP/1.1 200 OK\r\n\r\n"
                                R"({"module":{"serialNumber":"ZHUELMP1-00001","luminosity":50},)"
                                R"("colorLed1":{"hslColor":1234,"rgbColor":[1,2,3]}})";

void ParseAndDrop() {
    mivra::TJsonParser parser(kAnswer);
    ASSERT_NE(parser.root, nullptr);
}

TEST(NodeStock, IsReportedAndTurnedOffAndOnAgain) {
    // Earlier tests on this thread leave nodes in stock; start from an empty one.
    mivra::SetNodeStocking(false);
    mivra::SetNodeStocking(true);
    ParseAndDrop();
    const mivra::NodeStockFigures warm = mivra::NodeStock();
    if (warm.nodes == 0) GTEST_SKIP() << "this build keeps no stock (sanitizers)";
    EXPECT_GE(warm.bytes, warm.nodes * sizeof(mivra::JsonNode));

    mivra::SetNodeStocking(false);
    EXPECT_EQ(mivra::NodeStock().nodes, 0u);
    EXPECT_EQ(mivra::NodeStock().bytes, 0u);
    ParseAndDrop();
    EXPECT_EQ(mivra::NodeStock().nodes, 0u) << "nothing is stocked while off";

    mivra::SetNodeStocking(true);
    ParseAndDrop();
    EXPECT_EQ(mivra::NodeStock().nodes, warm.nodes);
}

} // namespace
