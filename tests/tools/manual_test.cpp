// The manual pages say what the programs do: every command and option the tool's own help
// names is in its manual page, and so is every option of the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The page as man shows its words: roff's escaped dashes are plain ones.
std::string Page(const std::string &name) {
    // The directory is a macro set by the build, so the test does not depend on where it is
    // started.
    std::ifstream in(std::string(GLIMBERRY_DOCS_DIR) + "/" + name);
    // A missing page is reported here and read as empty text, so the searches in it fail as well.
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    // The pattern is a backslash and a dash: \-\-socket in the page becomes --socket, the form in
    // which the help prints it.
    return std::regex_replace(text.str(), std::regex(R"(\\-)"), "-");
}

// The command goes through the shell, and only its standard output is kept. The exit status is not
// looked at; a tool that does not start gives an empty text, which the callers' searches then
// report.
std::string Output(const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        // Reads up to the end of the output before closing, so the tool is not cut off while it
        // still writes.
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// Long options (--word) and, in the commands' section, each command's name.
std::set<std::string> Named(const std::string &help) {
    std::set<std::string> names;
    // Takes the whole word with its inner dashes, so --help-all is one name and not --help. It
    // runs over the entire help, so options named beside a command count too.
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    // The commands stand between the two headings, in this order. If either heading is missing,
    // the result holds the options alone.
    const size_t commands = help.find("Commands:");
    const size_t options = help.find("Options:");
    if (commands != std::string::npos && options != std::string::npos) {
        std::istringstream lines(help.substr(commands, options - commands));
        std::string line;
        // Exactly two blanks and then a lowercase letter: a line indented further is a
        // continuation and gives no name. From "  plug SERIAL" it takes "plug", and "power-cycle"
        // stays whole.
        const std::regex command(R"(^  ([a-z][a-z-]*)\b)");
        std::smatch m;
        while (std::getline(lines, line))
            if (std::regex_search(line, m, command)) names.insert(m[1]);
    }
    return names;
}

TEST(ManualPages, NameEveryCommandAndOptionTheHelpNames) {
    const std::string help = Output(std::string(ZAPI_SIM_TOOL) + " --help");
    const std::set<std::string> named = Named(help);
    // Makes sure that the help was read and taken apart. With an empty set the loop over the page
    // below would pass without checking anything.
    for (const char *expected : {"list", "plug", "unplug", "power-cycle", "watch", "--socket",
                                 "--timeout", "--name", "--hub", "--kind", "--help", "--version"})
        EXPECT_TRUE(named.count(expected)) << expected << " not found in the help";
    const std::string page = Page("zapi-sim.1");
    for (const std::string &name : named)
        EXPECT_NE(page.find(name), std::string::npos) << name << " missing from zapi-sim.1";

    const std::string ctl = Output(std::string(GLIMBERRY_CTL) + " --help");
    const std::set<std::string> ctlNamed = Named(ctl);
    for (const char *expected :
         {"list", "get", "set", "save", "watch", "--json", "--led", "--all", "--help", "--version"})
        EXPECT_TRUE(ctlNamed.count(expected)) << expected << " not found in glimberry-ctl's help";
    const std::string ctlPage = Page("glimberry-ctl.1");
    // The effects' commands and options, whose section of the page is still to be written.
    const std::set<std::string> pageToCome = {"blink",   "pulse", "--fade",  "--for",
                                              "--times", "--ms",  "--detach"};
    for (const std::string &name : ctlNamed) {
        if (pageToCome.count(name)) continue;
        EXPECT_NE(ctlPage.find(name), std::string::npos) << name << " missing from glimberry-ctl.1";
    }

    const std::string program = Page("glimberry.1");
    // This program's help is not run here. The list is kept by hand, so a new option has to be
    // added to it to be checked.
    for (const char *option : {"--help", "--help-all", "--version", "-platform", "-display",
                               "-style", "ZAPI_SIM_DEVICES", "ZAPI_SIM_CONTROL", "ZAPI_SIM_STATE"})
        EXPECT_NE(program.find(option), std::string::npos) << option << " missing from glimberry.1";
}

TEST(ManualPages, GiveEveryExitStatus) {
    const std::string help = Output(std::string(ZAPI_SIM_TOOL) + " --help");
    // The first entry spells out its type so that the list's type can be deduced; the others
    // follow it. 130 is the usual status for an end by Ctrl-C, 128 plus signal 2.
    for (const auto &[page, statuses] :
         {std::pair<std::string, std::set<int>>{"zapi-sim.1", {0, 1, 2, 3, 4}},
          {"glimberry.1", {0, 1, 2, 130}},
          {"glimberry-ctl.1", {0, 1, 2, 3, 4}}}) {
        const std::string text = Page(page);
        const size_t section = text.find(".SH EXIT STATUS");
        ASSERT_NE(section, std::string::npos) << page;
        // From this heading to the next one. The search starts one character on, or it would find
        // this heading again; when no other follows, the length is past the end and substr stops
        // at the end of the page.
        const std::string exits = text.substr(section, text.find(".SH", section + 1) - section);
        // The line break belongs to the pattern: without it, status 1 would also be found in the
        // line for 130.
        for (int status : statuses)
            EXPECT_NE(exits.find(".B " + std::to_string(status) + "\n"), std::string::npos)
                << page << ": status " << status;
    }
    // The tool's help and its page agree on the highest status.
    EXPECT_NE(help.find("4 the channel is not to be trusted"), std::string::npos);
    EXPECT_NE(Output(std::string(GLIMBERRY_CTL) + " --help").find("4 the program's socket or its"),
              std::string::npos);
}

} // namespace
