// The bridge's INI file: its defaults, and what it refuses by name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QString>
#include <QSysInfo>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mqtt_config.h"

namespace {

// Gives each test its own scratch directory, so a config written by one test can't be read by
// another. SetUp creates it, Write fills it and TearDown removes it with everything inside.
class MqttConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/glimberry-mqtt-conf-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Puts the text in the one file mqtt.conf and returns its path. A second call in the same test
    // overwrites the first text, so parse a config before writing the next. The default mode 0600
    // keeps the permission check out of tests that are about something else.
    std::string Write(const std::string &text, mode_t mode = 0600) {
        const std::string path = dir_ + "/mqtt.conf";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode changes and before anyone reads it.
        std::ofstream(path) << text;
        // Set explicitly because the mode of a newly created file depends on the umask.
        chmod(path.c_str(), mode);
        return path;
    }

    // Has no trailing slash, so paths built from it add their own.
    std::string dir_;
};

TEST_F(MqttConfig, DefaultsWithoutAFileAndWithAnEmptyOne) {
    std::string error;
    // none.conf is never created. The false passed below lets a missing file count as an empty
    // one.
    for (const std::string &path : {dir_ + "/none.conf", Write("")}) {
        const auto c = mqtt::ReadConfig(path, false, error);
        ASSERT_TRUE(c) << error;
        EXPECT_EQ(c->host, "localhost");
        EXPECT_EQ(c->port, 1883);
        EXPECT_FALSE(c->tls);
        EXPECT_EQ(c->username, "");
        EXPECT_EQ(c->discoveryPrefix, "homeassistant");
        EXPECT_EQ(c->topicPrefix, "glimberry");
        // The host name differs between machines, so the expected value is computed here; the
        // fixed example at the end of the test pins the conversion itself.
        EXPECT_EQ(c->node, mqtt::NodeFromHostName(QSysInfo::machineHostName().toStdString()));
        EXPECT_TRUE(mqtt::SafeId(c->node));
    }
    // The same missing path fails once the second argument is true, which makes the file required.
    EXPECT_FALSE(mqtt::ReadConfig(dir_ + "/none.conf", true, error));
    EXPECT_NE(error.find("no such file"), std::string::npos);
    EXPECT_EQ(mqtt::NodeFromHostName("desk.example.org"), "desk_example_org");
}

TEST_F(MqttConfig, EveryKeyRead) {
    std::string error;
    const auto c = mqtt::ReadConfig(Write("[broker]\nhost=127.0.0.1\nport=1999\ntls=true\n"
                                          "ca=/etc/ca.pem\ncert=/c.pem\nkey=/k.pem\n"
                                          "username=lamps\npassword=\"se,cret\"\n"
                                          "[topics]\ndiscovery_prefix=ha/x\n"
                                          "topic_prefix=lights\nnode=deskbox\n"),
                                    true, error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->host, "127.0.0.1");
    EXPECT_EQ(c->port, 1999);
    EXPECT_TRUE(c->tls);
    EXPECT_EQ(c->ca, "/etc/ca.pem");
    EXPECT_EQ(c->cert, "/c.pem");
    EXPECT_EQ(c->key, "/k.pem");
    EXPECT_EQ(c->username, "lamps");
    EXPECT_EQ(c->password, "se,cret");
    EXPECT_EQ(c->discoveryPrefix, "ha/x");
    EXPECT_EQ(c->topicPrefix, "lights");
    EXPECT_EQ(c->node, "deskbox");
    // TLS alone moves the port.
    const auto tls = mqtt::ReadConfig(Write("[broker]\ntls=true\nca=/ca.pem\n"), true, error);
    ASSERT_TRUE(tls) << error;
    // No port is given here, so TLS turns the default 1883 into 8883. The explicit 1999 above
    // stayed as written although TLS was on there too.
    EXPECT_EQ(tls->port, 8883);
}

TEST_F(MqttConfig, RefusedWithTheNameOfWhatIsWrong) {
    // errorPart is only a substring of the message, so later rows of a kind can be shorter. The
    // port rows 0 and 65536 sit just outside the two ends of the range, and 12ab starts with
    // digits but isn't a number.
    const struct {
        const char *text;
        const char *errorPart;
    } cases[] = {
        {"[brokr]\nhost=x\n", "unknown group [brokr]"},
        {"[broker]\nhots=x\n", "unknown key 'hots' in [broker]"},
        {"host=x\n", "unknown key 'host' outside a group"},
        {"[topics]\nnode=a\nprefix=b\n", "unknown key 'prefix' in [topics]"},
        {"[broker]\nport=0\n", "port is a number from 1 to 65535, not '0'"},
        {"[broker]\nport=65536\n", "port is a number"},
        {"[broker]\nport=12ab\n", "port is a number"},
        {"[broker]\ntls=yes\n", "tls is true or false, not 'yes'"},
        {"[broker]\ntls=true\n", "tls=true needs ca=FILE"},
        {"[broker]\nca=/x\n", "go with tls=true"},
        {"[broker]\ntls=true\nca=/x\ncert=/c\n", "cert and key go together"},
        {"[broker]\nhost=\n", "is no host name"},
        {"[broker]\npassword=p\n", "a password needs a username"},
        {"[topics]\nnode=desk/box\n", "node 'desk/box' is not one topic level"},
        {"[topics]\nnode=desk+\n", "node 'desk+'"},
        {"[topics]\nnode=desk.box\n", "node 'desk.box'"},
        {"[topics]\ntopic_prefix=a/#\n", "topic_prefix 'a/#' would break topics"},
        {"[topics]\ntopic_prefix=a//b\n", "topic_prefix 'a//b'"},
        {"[topics]\ntopic_prefix=/a\n", "topic_prefix '/a'"},
        {"[topics]\ndiscovery_prefix=+\n", "discovery_prefix '+'"},
        {"[topics]\ndiscovery_prefix=\n", "discovery_prefix ''"},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that a message left by an earlier case can't satisfy the
        // search.
        std::string error;
        EXPECT_FALSE(mqtt::ReadConfig(Write(c.text), true, error)) << c.text;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << " -> " << error;
    }
}

TEST_F(MqttConfig, APasswordInAFileOthersMayReadIsRefusedAndNeverShown) {
    const std::string text = "[broker]\nusername=lamps\npassword=hunter2-secret\n";
    // 0644 opens the file to group and others, 0640 to the group alone and 0604 to others alone,
    // so either read bit must be enough for a refusal.
    for (const mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0604}}) {
        std::string error;
        EXPECT_FALSE(mqtt::ReadConfig(Write(text, mode), true, error)) << std::oct << mode;
        EXPECT_NE(error.find("holds a password and can be read by others"), std::string::npos)
            << error;
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    std::string error;
    // The same text passes with 0600, which shows that the mode alone caused the refusals above.
    EXPECT_TRUE(mqtt::ReadConfig(Write(text, 0600), true, error)) << error;
    // Without a password the file may be read by anyone.
    EXPECT_TRUE(mqtt::ReadConfig(Write("[broker]\nusername=lamps\n", 0644), true, error)) << error;
    // No message names the password, whatever else is wrong.
    EXPECT_FALSE(mqtt::ReadConfig(Write(text + "port=x\n", 0600), true, error));
    // The text ends inside [broker], so the appended port=x is read as that group's port and fails
    // as a non-number, in a file whose mode is acceptable.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

} // namespace
