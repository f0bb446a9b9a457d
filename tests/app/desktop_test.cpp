// What a desktop expects of the program: its command line, its icon and desktop entry, a
// minimum window size, and texts that pass through the translation machinery.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QXmlStreamReader>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <utility>

#include "app_fixture.h"
#include "program.h"

// Checks the program at three depths: AnswerCommandLine is called directly with hand-built
// argument lists, the real executable is forked and its output read back, and TForm1 windows are
// built inside the test process. RunWithoutDisplay carries the forked runs: it sets up arguments
// and environment, drains both output streams, stops the child if need be and returns a Ran. The
// icon and layout tests measure pixels and control rectangles through small helpers, RimContrast
// and Overlap. The translation tests put translators into the shared application object, record
// what is asked for and compare it with the template file.
extern char **environ;

namespace {

// ---------------------------------------------------------------- command line

struct CommandCase {
    const char *label;
    std::vector<std::string> args;
    bool run;
    // 0 for help, version and a normal start, 2 for a command line that is refused.
    int status;
    std::string text; // the answer's text starts with this
};
void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.label;
}

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, IsAnsweredBeforeAnythingStarts) {
    // The name is a full path while the expected texts begin with plain "glimberry", so an answer
    // that echoed argv[0] as it stands would fail.
    std::vector<std::string> args = {"/usr/bin/glimberry"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // These pointers refer into the strings of args, so args must be complete before the loop and
    // stay unchanged until the call returns.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null is not counted in argc: {"-platform", "offscreen"} gives argc 3 and an argv
    // of 4 entries.
    argv.push_back(nullptr);
    const CommandLineAnswer answer = AnswerCommandLine(int(args.size()), argv.data());
    EXPECT_EQ(answer.run, GetParam().run);
    EXPECT_EQ(answer.status, GetParam().status);
    // Compares only as many characters as are expected. An empty expected text would therefore
    // match any answer, which is why a run has its whole text checked below.
    EXPECT_EQ(answer.text.substr(0, GetParam().text.size()), GetParam().text) << answer.text;
    if (answer.run) {
        EXPECT_EQ(answer.text, "");
    }
}

const std::string kUsage = "Usage: glimberry [options]\n";
// GLIMBERRY_VERSION has to be a string literal, because it is joined to its neighbours at compile
// time.
const std::string kVersion = "glimberry " GLIMBERRY_VERSION "\n";

// In helpAfterQtOption, "offscreen" has to be taken as the value of -platform; read as an argument
// of its own it would be refused with status 2, as "kitchen" is.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandCase{"nothing", {}, true, 0, ""}, CommandCase{"help", {"--help"}, false, 0, kUsage},
        CommandCase{"shortHelp", {"-h"}, false, 0, kUsage},
        CommandCase{"helpAll", {"--help-all"}, false, 0, kUsage},
        CommandCase{"version", {"--version"}, false, 0, kVersion},
        CommandCase{"shortVersion", {"-v"}, false, 0, kVersion},
        // Qt's own options are left for the application object.
        CommandCase{"qtPlatform", {"-platform", "offscreen"}, true, 0, ""},
        CommandCase{"qtPlatformTwoDashes", {"--platform", "offscreen"}, true, 0, ""},
        CommandCase{"qtStyleWithEquals", {"-style=Fusion"}, true, 0, ""},
        CommandCase{"qtDisplay", {"-display", ":7", "-reverse", "-sync"}, true, 0, ""},
        CommandCase{"helpAfterQtOption", {"-platform", "offscreen", "--help"}, false, 0, kUsage},
        CommandCase{"unknownOption",
                    {"--frobnicate"},
                    false,
                    2,
                    "glimberry: Unknown option 'frobnicate'.\nTry 'glimberry --help'"},
        CommandCase{"qtOptionWithoutValue",
                    {"-platform"},
                    false,
                    2,
                    "glimberry: Missing value after '-platform'."},
        CommandCase{
            "argument", {"kitchen"}, false, 2, "glimberry: takes no arguments, not 'kitchen'\n"}),
    CaseLabel());

TEST(CommandLineHelp, NamesTheProgramsOptionsAndQtsOwn) {
    // Arrays rather than literals, because argv holds pointers to writable characters.
    char name[] = "glimberry", help[] = "--help";
    char *argv[] = {name, help, nullptr};
    const std::string text = AnswerCommandLine(2, argv).text;
    for (const char *option : {"-h, --help", "-v, --version", "--platform <name[:options]>",
                               "--display <display>", "--style <style>", "--reverse"})
        EXPECT_NE(text.find(option), std::string::npos) << option << " in\n" << text;
}

// The program itself, run as a person would, with no display at all.
struct Ran {
    // Remains -1 when the pipes could not be made and no child was started; 127 is what the child
    // returns if the program could not be executed.
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// `running`, asked while it runs: true once it has shown what the caller waits for; then it
// is stopped and `stopped` set.
Ran RunWithoutDisplay(const std::vector<std::string> &args,
                      const std::vector<std::string> &extraEnv = {},
                      const std::function<bool()> &running = {}, bool *stopped = nullptr) {
    std::vector<std::string> env = extraEnv;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The key keeps its '=', so only the exact name matches: "DISPLAY=" does not catch a
        // longer name that starts with DISPLAY. An inherited variable that extraEnv also sets is
        // dropped, so the child sees the caller's value alone.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        if (key != "DISPLAY=" && key != "WAYLAND_DISPLAY=" && key != "QT_QPA_PLATFORM=" &&
            std::none_of(extraEnv.begin(), extraEnv.end(),
                         [&key](const std::string &x) { return x.rfind(key, 0) == 0; }))
            env.push_back(entry);
    }
    std::vector<std::string> all = {GLIMBERRY_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Ran ran;
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the program. The copies made by dup2 do
    // not inherit that flag, so the program gets just its descriptors 1 and 2.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return ran;
    // The argument and environment arrays are built before the fork, so the child has nothing to
    // allocate: it calls dup2, execve and _exit, which are allowed even if another thread held a
    // lock at the moment of the fork.
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // _exit rather than exit, so the child neither runs the test process's exit handlers nor
        // flushes its copied output buffers a second time.
        _exit(127);
    }
    // The parent must give up its write ends; while it held them, read would never report the end
    // of a stream and the loop would last until the deadline.
    close(out[1]);
    close(err[1]);
    // A program that opened a window would never end by itself: stop it after a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&ran.out, &ran.err};
    int open = 2;
    // Ends in one of three ways: both streams have closed, the time is up, or `running` has seen
    // what it waits for. In the last two `open` is still above 0, which later tells that the child
    // has to be killed.
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (running && running()) {
            if (stopped != nullptr) *stopped = true;
            break;
        }
        // Waits at most 100 ms, so `running` and the deadline are looked at again even while the
        // program prints nothing.
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // poll skips a descriptor of -1, the mark of a stream already finished. Any event
            // leads to a read, not just POLLIN, because a hang-up may arrive with no data left.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, size_t(n));
            } else {
                // Reached at the end of the stream (0) and on a read error (-1) alike.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    // Must come before waitpid, which would otherwise wait for a program that is still running its
    // window.
    if (open > 0) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child stopped by the SIGKILL above gives 128 + 9 = 137.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

TEST(ProgramWithoutDisplay, AnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
    const Ran help = RunWithoutDisplay({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.substr(0, kUsage.size()), kUsage);
    EXPECT_EQ(help.err, "");

    const Ran version = RunWithoutDisplay({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, kVersion);

    const Ran unknown = RunWithoutDisplay({"--frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    // The whole message is compared here, including its last line and newline; the CommandLine
    // case checks just its beginning.
    EXPECT_EQ(unknown.err, "glimberry: Unknown option 'frobnicate'.\n"
                           "Try 'glimberry --help' for more information.\n");
}

// Without a display the window cannot open: one line says so, and the status is 1. A
// platform that needs no display starts all the same.
TEST(ProgramWithoutDisplay, SaysInOneLineThatNoPlatformStarts) {
    const std::string said = "glimberry: cannot open the window: the window system platform ";
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{},
         "\"xcb\" did not start (could not connect to display); is a display running "
         "(DISPLAY, WAYLAND_DISPLAY)?\n"},
        {{"-platform", "nosuch"}, "\"nosuch\" is not installed\n"},
    };
    for (const auto &c : cases) {
        // Setting the variable explicitly also keeps a value from the tester's own environment out
        // of the child.
        const Ran ran = RunWithoutDisplay(c.args, {"ZAPI_SIM_CONTROL=none"});
        EXPECT_EQ(ran.status, kNoPlatformStatus);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, said + c.reason);
    }

    // The control channel opens once the window's units run, after the application object.
    char dir[] = "/tmp/glimberry-platform-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array. The new directory is empty, so
    // the socket file cannot exist before the program creates it.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string socket = std::string(dir) + "/zapi-sim.sock";
    for (const std::vector<std::string> &way :
         {std::vector<std::string>{"-platform", "offscreen"}, std::vector<std::string>{}}) {
        std::vector<std::string> env = {"ZAPI_SIM_CONTROL=" + socket};
        // The platform is chosen once by option and once by variable. RunWithoutDisplay drops an
        // inherited QT_QPA_PLATFORM but passes on one given by the caller.
        if (way.empty()) env.push_back("QT_QPA_PLATFORM=offscreen");
        bool stopped = false;
        // The socket file appearing is the sign that the program got past its platform check. It
        // is then killed, so the exit status says nothing here and `stopped` is what gets tested.
        const Ran ran = RunWithoutDisplay(
            way, env, [&socket] { return access(socket.c_str(), F_OK) == 0; }, &stopped);
        EXPECT_TRUE(stopped) << ran.status << ": " << ran.err;
        // A killed program leaves its socket file behind; if it stayed, the second way would count
        // as started at once.
        unlink(socket.c_str());
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- desktop entry and icon

TEST_F(AppTest, ProgramNamesItsDesktopEntryAndItsWindowCarriesTheIcon) {
    // The name is shared by the whole process, so an earlier test may have set it; clearing it
    // proves that this run does.
    QGuiApplication::setDesktopFileName(QString());
    QString desktopFile;
    QList<QSize> iconSizes;
    // The timer can fire only from an event loop, so the name and icon are read while the program
    // is running. Closing the window then lets that loop end.
    QTimer::singleShot(0, [&] {
        desktopFile = QGuiApplication::desktopFileName();
        if (Form1 == nullptr) return;
        iconSizes = Form1->windowIcon().availableSizes();
        Form1->close();
    });
    int exitCode = -1;
    EXPECT_TRUE(RunsToItsEnd(exitCode));
    EXPECT_EQ(exitCode, 0);
    // Panels match the window to glimberry.desktop by this name.
    EXPECT_EQ(desktopFile, QStringLiteral("glimberry"));
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        EXPECT_TRUE(iconSizes.contains(QSize(size, size))) << size;
}

// The weights add up to 1, so a grey (g, g, g) gives g and the result can be compared directly
// with a panel's grey level.
double Luma(double r, double g, double b) {
    return 0.299 * r + 0.587 * g + 0.114 * b;
}

// Share of the icon's rim pixels that have, within `reach` pixels inside the icon, a pixel
// standing out from a panel of grey `panel` by at least `contrast` in luma.
double RimContrast(const QImage &icon, int panel, int reach, double contrast) {
    const QImage image = icon.convertToFormat(QImage::Format_ARGB32);
    // A pixel counts as icon from about half opacity. Places outside the image count as not
    // covered, so an icon that reaches the edge still has a rim there.
    const auto covered = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < image.width() && y < image.height() &&
               qAlpha(image.pixel(x, y)) >= 128;
    };
    int rim = 0, standing = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Skips pixels outside the icon and those whose four direct neighbours are all
            // covered; diagonal neighbours do not matter.
            if (!covered(x, y) ||
                (covered(x - 1, y) && covered(x + 1, y) && covered(x, y - 1) && covered(x, y + 1)))
                continue;
            ++rim;
            bool found = false;
            // Searches a square around the rim pixel, itself included: reach 1 looks at 3 by 3
            // pixels. The first hit ends both loops.
            for (int dy = -reach; dy <= reach && !found; ++dy)
                for (int dx = -reach; dx <= reach && !found; ++dx) {
                    if (!covered(x + dx, y + dy)) continue;
                    const QRgb p = image.pixel(x + dx, y + dy);
                    const double a = qAlpha(p) / 255.0;
                    // The luma seen once the pixel is blended over the panel. Black at alpha 128
                    // on a panel of 255 shows as 127, a contrast of 128.
                    const double shown = a * Luma(qRed(p), qGreen(p), qBlue(p)) + (1 - a) * panel;
                    found = std::fabs(shown - panel) >= contrast;
                }
            if (found) ++standing;
        }
    // An icon with no covered pixel scores 0 and so fails, instead of dividing by zero.
    return rim == 0 ? 0 : double(standing) / rim;
}

TEST(ProgramIcon, StandsOutOnLightAndDarkPanelsAtEverySize) {
    const TForm1 window;
    for (int size : {16, 24, 32, 48, 64, 256}) {
        const QImage icon = window.windowIcon().pixmap(QSize(size, size)).toImage();
        // QIcon may hand back a smaller pixmap than asked for, and measuring that would judge the
        // wrong rendering.
        ASSERT_EQ(icon.size(), QSize(size, size)) << size;
        ASSERT_TRUE(icon.hasAlphaChannel());
        // Small renderings blur the outline into its halo.
        const int reach = size < 32 ? 1 : size / 20;
        const double contrast = size < 32 ? 64 : 100;
        // From 32 pixels up, no single opaque shade can pass: a panel of 224 needs a luma of at
        // most 124, one of 48 at least 148. The rim therefore needs both dark and light pixels
        // within reach.
        for (int panel : {255, 224, 48, 0})
            EXPECT_GE(RimContrast(icon, panel, reach, contrast), 0.9)
                << size << " px on grey " << panel;
    }
}

// ---------------------------------------------------------------- minimum size

// The controls that must never cover one another, with the first pair that does.
std::optional<std::pair<QString, QString>> Overlap(const TForm1 &form) {
    // A new control is checked only once it is listed here. geometry() is relative to the parent,
    // so the comparison makes sense for controls that share one.
    const std::vector<QWidget *> controls = {
        form.Label1,    form.ComboBox1, form.Label2, form.Label3,  form.Label4,    form.HTrackBar,
        form.STrackBar, form.LTrackBar, form.Image1, form.saveBtn, form.StatusBar1};
    // Starting j after i visits each of the 55 pairs of 11 controls once and never compares a
    // control with itself. Rectangles that merely touch do not intersect.
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j)
            if (controls[i]->geometry().intersects(controls[j]->geometry()))
                return std::make_pair(controls[i]->objectName(), controls[j]->objectName());
    return std::nullopt;
}

void ResizeShown(TForm1 &form, QSize size) {
    form.resize(size);
    // Lets the pending resize and layout events run, so that the geometry read afterwards belongs
    // to the new size.
    QCoreApplication::processEvents();
}

TEST(MinimumSize, IsTheSmallestSizeAtWhichNoControlCoversAnother) {
    TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    // Copied now, because the window's own minimum is lifted further down to try smaller sizes.
    const QSize minimum = form.minimumSize();
    EXPECT_LE(minimum.width(), TForm1::kClientWidth);
    EXPECT_LE(minimum.height(), TForm1::kClientHeight);
    EXPECT_EQ(Overlap(form), std::nullopt) << "at the layout's own size";

    // The window refuses to become smaller.
    ResizeShown(form, QSize(300, 140));
    // Equality in both directions also needs the 300 by 140 asked for to lie below the minimum in
    // width and in height.
    EXPECT_EQ(form.size(), minimum);
    EXPECT_EQ(Overlap(form), std::nullopt) << "at the minimum";

    // One pixel less in either direction, and two controls would meet.
    form.setMinimumSize(0, 0);
    // Works only with the minimum lifted; otherwise the window would spring back to it. Each of
    // the two tries shrinks one side alone, so width and height are each shown to be as tight as
    // they can be.
    ResizeShown(form, minimum - QSize(1, 0));
    EXPECT_NE(Overlap(form), std::nullopt) << "one pixel narrower";
    ResizeShown(form, minimum - QSize(0, 1));
    EXPECT_NE(Overlap(form), std::nullopt) << "one pixel lower";
}

// ---------------------------------------------------------------- translations

using Text = std::pair<std::string, std::string>; // context, source text

// Answers nothing, so the source texts show, and notes every text it is asked for.
class RecordingTranslator : public QTranslator {
public:
    std::set<Text> asked;
    // With no file loaded the base class would call itself empty; false makes Qt treat this one as
    // having texts.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override {
        // Qt declares translate const, so noting the text needs the cast; it is valid as long as
        // the translator object itself is not const. Null pointers become empty strings, since
        // std::string cannot be built from null.
        const_cast<RecordingTranslator *>(this)->asked.emplace(context ? context : "",
                                                               source ? source : "");
        // A null string, not merely an empty one, sends Qt on to the next translator and finally
        // to the source text.
        return QString();
    }
};

std::set<Text> TemplateTexts() {
    std::set<Text> texts;
    QFile file(QStringLiteral(GLIMBERRY_TS_TEMPLATE));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return its set.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << GLIMBERRY_TS_TEMPLATE;
    QXmlStreamReader xml(&file);
    std::string context;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        // A context's name comes before its messages in the file, so each source text is paired
        // with the name read last.
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText().toStdString();
        else if (xml.name() == QLatin1String("source"))
            texts.emplace(context, xml.readElementText().toStdString());
    }
    // atEnd is also true after a parse error, so without this check a broken file would pass for a
    // short one.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return texts;
}

class Translation : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Qt keeps a pointer and does not take ownership. Each test has its own fixture object, so
        // `asked` starts out empty.
        QCoreApplication::installTranslator(&recorder);
    }
    void TearDown() override {
        QCoreApplication::removeTranslator(&recorder);
        AppTest::TearDown();
    }
    RecordingTranslator recorder;
};

TEST_F(Translation, EveryTextIsAskedForAndShownAsWrittenWhenThereIsNone) {
    // The window with none, one and two lamps, and a failed start: every text it shows.
    const std::vector<std::pair<std::vector<zapisim::DeviceSpec>, QString>> buses = {
        {{}, "No Mivra-Color connected"},
        {{Lamp("ZHUELMP1-00001")}, "One device connected"},
        {{Lamp("ZHUELMP1-00001"), Lamp("ZHUELMP1-00002")}, "2 devices connected"}};
    for (const auto &[bus, status] : buses) {
        TForm1 *form = Open(bus);
        EXPECT_EQ(form->StatusBar1->PanelText(), status);
        EXPECT_EQ(form->windowTitle(), QStringLiteral("Glimberry control"));
        EXPECT_EQ(form->Label1->text(), QStringLiteral("Use device"));
        EXPECT_EQ(form->Label3->text(), QStringLiteral("Saturation"));
        EXPECT_EQ(form->saveBtn->text(), QStringLiteral("use at  startup"));
        EXPECT_EQ(form->saveBtn->toolTip(),
                  QStringLiteral(
                      "Makes sure the device will use this color as default at startup time. "));
        // A fresh bus for the next one.
        AppTest::TearDown();
        // The base class's versions are called by name, so the recorder stays installed and
        // gathers the texts of all the passes. The last pass leaves a fresh fixture for the failed
        // start below.
        AppTest::SetUp();
    }
    zapisim::failNextCalls("zapiRegisterHub", 1, -10, "no hub");
    Start({});
    // "no hub" comes from the failed call and is appended to the translated part, so the template
    // holds just the text up to the colon and space.
    EXPECT_EQ(ShownStartupErrors, std::vector<QString>{"Mivra-api init failed: no hub"});
    // Builds the box directly so that its title is asked for and recorded as well.
    EXPECT_EQ(MakeStartupErrorBox("x")->windowTitle(), QStringLiteral("Error"));
    // Left in the queue, it could end an event loop that a later test starts.
    QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall); // the failed start's quit

    // The template kept in the tree holds exactly the texts the program asks for.
    std::set<Text> ours;
    // Other contexts, such as those of Qt's own widgets, are not the template's concern.
    for (const Text &text : recorder.asked)
        if (text.first == "TForm1" || text.first == "MainUnit") ours.insert(text);
    // Equality works both ways: a text missing from the template fails, and so does one the
    // program no longer asks for.
    EXPECT_EQ(ours, TemplateTexts());
    // Each of the window's texts, as written.
    const std::set<Text> window = {
        {"MainUnit", "Error"},
        {"MainUnit", "Mivra-api init failed: "},
        {"TForm1", "Glimberry control"},
        {"TForm1", "Use device"},
        {"TForm1", "Choose device in the list"},
        {"TForm1", "Hue"},
        {"TForm1", "Saturation"},
        {"TForm1", "Luminance"},
        {"TForm1", "Device color"},
        {"TForm1", "use at  startup"},
        {"TForm1", "Makes sure the device will use this color as default at startup time. "},
        {"TForm1", "No Mivra-Color connected"},
        {"TForm1", "One device connected"},
        {"TForm1", " devices connected"}};
    // The comparison with the template alone would still pass if a text were changed in both
    // places; this list also fixes the wording, down to the double space in "use at  startup".
    EXPECT_EQ(ours, window);
}

TEST_F(Translation, TheUsersLanguageIsLoadedAndShownWhereItHasTexts) {
    QTranslator esperanto;
    ASSERT_TRUE(LoadTranslation(esperanto, QLocale(QLocale::Esperanto), GLIMBERRY_TEST_QM_DIR));
    QTranslator french;
    EXPECT_FALSE(LoadTranslation(french, QLocale(QLocale::French), GLIMBERRY_TEST_QM_DIR));
    // Built into the program: none yet, so every language keeps the texts as written.
    QTranslator builtIn;
    EXPECT_FALSE(LoadTranslation(builtIn, QLocale(QLocale::Esperanto)));

    // Qt asks the translator installed last first, so this one goes before the recorder. A text it
    // lacks falls through to the recorder, which gives null, and then to the source text. It is in
    // place before the window is built.
    QCoreApplication::installTranslator(&esperanto);
    TForm1 *form = Open({Lamp("ZHUELMP1-00001")});
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Glimberry-regilo"));
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Nuanco"));
    EXPECT_EQ(form->saveBtn->text(), QStringLiteral("uzi je starto"));
    EXPECT_EQ(form->StatusBar1->PanelText(), QStringLiteral("Unu aparato konektita"));
    EXPECT_EQ(MakeStartupErrorBox("x")->windowTitle(), QStringLiteral("Eraro"));
    // A text the translation lacks stays as written.
    EXPECT_EQ(form->Label3->text(), QStringLiteral("Saturation"));
    Stop();
    // The translator is a local that Qt knows by pointer, so it is taken out before it goes out of
    // scope.
    QCoreApplication::removeTranslator(&esperanto);
}

} // namespace
