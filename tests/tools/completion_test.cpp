// The bash completion offers what the tool takes: every command and each command's options
// of the command table, an option's values, and the lamps the tool lists (no hub, no name
// the shell would expand).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lamp_commands.h"

namespace {

std::string Quoted(const std::string &word) {
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Runs the completion function as bash does for the words typed, the last one being
// completed, and returns its candidates.
std::set<std::string> Complete(const std::vector<std::string> &words,
                               const std::string &devices = "lamp:ZHUELMP1-00A1F:desk;"
                                                            "hub:ZHUBHUB1-0001C;"
                                                            "lamp:ZHUELMP1-00B2C@ZHUBHUB1-0001C") {
    const std::string tools = std::filesystem::path(GLIMBERRY_CTL).parent_path().string();
    std::string array;
    for (const std::string &word : words)
        array += " " + Quoted(word);
    const std::string script = "source " + Quoted(GLIMBERRY_COMPLETION) + "; COMP_WORDS=(" + array +
                               "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; _glimberry_ctl glimberry-ctl \"${COMP_WORDS[COMP_CWORD]}\" "
                               "\"${COMP_WORDS[COMP_CWORD-1]}\"; printf '%s\\n' "
                               "\"${COMPREPLY[@]}\"";
    const std::string command =
        "env -i PATH=" + Quoted(tools + ":/usr/bin:/bin") +
        " ZAPI_SIM_CONTROL=none ZAPI_SIM_STATE=none ZAPI_SIM_DEVICES=" + Quoted(devices) +
        " bash --norc --noprofile -c " + Quoted(script);
    std::set<std::string> candidates;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            out.append(buf, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) candidates.insert(line);
    }
    return candidates;
}

using Words = std::set<std::string>;

TEST(Completion, OffersEveryCommandOfTheTable) {
    Words commands = {"help"};
    for (const lamps::CommandSpec &spec : lamps::Commands())
        commands.insert(spec.name);
    EXPECT_EQ(Complete({"glimberry-ctl", ""}), commands);
    commands.erase("help");
    EXPECT_EQ(Complete({"glimberry-ctl", "help", ""}), commands);
    EXPECT_EQ(Complete({"glimberry-ctl", "s"}), (Words{"save", "set", "stop"}));
    EXPECT_EQ(Complete({"glimberry-ctl", "-"}), (Words{"--help", "--version"}));
    EXPECT_EQ(Complete({"glimberry-ctl", "help", "set", ""}), Words{});
}

TEST(Completion, OffersEachCommandsOptionsOfTheTable) {
    for (const lamps::CommandSpec &spec : lamps::Commands()) {
        Words options = {"--help"};
        for (const char *option : spec.options)
            options.insert(std::string("--") + option);
        EXPECT_EQ(Complete({"glimberry-ctl", spec.name, "--"}), options) << spec.name;
    }
    // After the lamps and the colour too.
    EXPECT_EQ(Complete({"glimberry-ctl", "set", "desk", "red", "--f"}), (Words{"--fade", "--for"}));
    EXPECT_EQ(Complete({"glimberry-ctl", "blink", "--all", "red", "--"}),
              (Words{"--led", "--all", "--times", "--ms", "--detach", "--help"}));
}

TEST(Completion, OffersAnOptionsValues) {
    EXPECT_EQ(Complete({"glimberry-ctl", "set", "--led", ""}), (Words{"1", "2"}));
    // A duration or a count has no list to offer: neither the lamps nor the options.
    EXPECT_EQ(Complete({"glimberry-ctl", "set", "desk", "red", "--fade", ""}), Words{});
    EXPECT_EQ(Complete({"glimberry-ctl", "blink", "desk", "red", "--times", ""}), Words{});
}

TEST(Completion, OffersTheLampsListed) {
    const Words lamps = {"ZHUELMP1-00A1F", "ZHUELMP1-00B2C", "desk"};
    EXPECT_EQ(Complete({"glimberry-ctl", "set", ""}), lamps);
    EXPECT_EQ(Complete({"glimberry-ctl", "set", "desk", ""}), lamps); // several lamps
    EXPECT_EQ(Complete({"glimberry-ctl", "stop", "--led", "2", "d"}), Words{"desk"});
    EXPECT_EQ(Complete({"glimberry-ctl", "pulse", "ZHUELMP1-00B"}), Words{"ZHUELMP1-00B2C"});
    EXPECT_EQ(Complete({"glimberry-ctl", "get", ""}), lamps);
    EXPECT_EQ(Complete({"glimberry-ctl", "save", "desk", ""}), Words{}); // one lamp only
    EXPECT_EQ(Complete({"glimberry-ctl", "list", ""}), Words{});
    EXPECT_EQ(Complete({"glimberry-ctl", "watch", ""}), Words{});
    // No lamp connected: nothing to offer, and the tool's line on standard error stays out.
    EXPECT_EQ(Complete({"glimberry-ctl", "set", ""}, ""), Words{});
}

} // namespace
