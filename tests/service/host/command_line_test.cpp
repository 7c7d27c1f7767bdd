// The quorvane program's command line, run as a process under a private QUORVANE_ROOT.
// systemd does not run here: without $QUORVANE_ROOT/run/systemd/system, installing and
// removing only write and delete unit files in $QUORVANE_ROOT/etc/systemd/system, which
// stands in for systemd's folder; one test puts a scripted systemctl first on PATH instead.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/host/service_process.h"
#include "tests/support/eventually.h"

namespace {

using host_test::run_to_end;
using host_test::TempRoot;

const std::string kUsage =
    "Parameters:\n -install  to install the service.\n -remove   to remove the service.\n";

std::filesystem::path unit_file(const TempRoot& root) {
    return root / "etc/systemd/system/Quorvane.service";
}

struct Step {
    std::vector<std::string> arguments;
    std::string output;
    bool installed_after;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Case> cases() {
    const std::vector<std::string> install{"-install"}, remove{"-remove"};
    const std::string installed = "Quorvane is installed.\n", removed = "Quorvane is removed.\n";
    return {
        {"InstallThenRemove", {{install, installed, true}, {{"-Remove"}, removed, false}}},
        {"OptionWordIgnoresCaseAfterSlash",
         {{{"/INSTALL"}, installed, true}, {{"/rEmOvE"}, removed, false}}},
        {"TwoDashesDoNothing", {{{"--install"}, "", false}}},
        {"InstallWithASecondArgumentDoesNothing", {{{"-install", "x"}, "", false}}},
        {"RunWithoutANameDoesNothing", {{{"-run"}, "", false}}},
        {"UnknownOptionDoesNothing", {{{"-start"}, "", false}}},
        {"InstallTwiceFindsItExists",
         {{install, installed, true}, {install, "CreateService failed w/err 0x00000431\n", true}}},
        {"RemoveWhenNotInstalled", {{remove, "OpenService failed w/err 0x00000424\n", false}}},
        {"RemoveOfAStoppedServiceHasNoStoppingLines",
         {{install, installed, true},
          {remove, removed, false},
          {remove,
           "OpenService failed w/err "
           "0x00000424\n",
           false}}},
    };
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, PrintsItsOutcomeAndEndsWithZero) {
    TempRoot root;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(testing::PrintToString(step.arguments));
        EXPECT_EQ(run_to_end(root, step.arguments), step.output);
        EXPECT_EQ(std::filesystem::exists(unit_file(root)), step.installed_after);
    }
    // Nothing here runs the service.
    EXPECT_FALSE(std::filesystem::exists(root.event_log()));
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Installer, UnitStartsThisProgramWithoutArguments) {
    TempRoot root;
    ASSERT_EQ(run_to_end(root, {"-install"}), "Quorvane is installed.\n");
    std::ifstream file(unit_file(root));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);

    const auto program = std::filesystem::canonical(host_test::quorvane_binary()).string();
    const std::vector<std::string> expected{"[Unit]",
                                            "Description=Quor Vane",
                                            "",
                                            "[Service]",
                                            "Type=notify",
                                            "ExecStart=\"" + program + "\"",
                                            "",
                                            "[Install]",
                                            "WantedBy=multi-user.target"};
    EXPECT_EQ(lines, expected);
}

TEST(Installer, UnitFolderThatCannotBeWrittenIsAccessDenied) {
    TempRoot root;
    // A file where the unit folder belongs: no unit can be written there, not even by root.
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/systemd") << "not a folder";
    EXPECT_EQ(run_to_end(root, {"-install"}), "OpenSCManager failed w/err 0x00000005\n");
    EXPECT_EQ(run_to_end(root, {"/remove"}), "OpenSCManager failed w/err 0x00000005\n");
}

TEST(RunOption, InstanceNameBeyond255BytesIsRefusedWithoutRunning) {
    TempRoot root;
    // 128 two-byte characters: 256 bytes in UTF-8.
    std::string name;
    for (int i = 0; i < 128; ++i) name += "\xC3\xA9";
    const std::string output = run_to_end(root, {"-run", name});
    EXPECT_NE(output.find("256 bytes"), std::string::npos) << output;
    EXPECT_NE(output.find("at most 255"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(root.event_log()));
    EXPECT_FALSE(std::filesystem::exists(root / "var"));
}

// systemd is a stand-in here: $QUORVANE_ROOT/run/systemd/system says it runs, and a script
// named systemctl first on PATH records each call in bin/calls and then runs `body` (with
// $dir its folder). Returns the environment that runs the program so.
std::map<std::string, std::string> with_fake_systemctl(const TempRoot& root,
                                                       const std::string& body) {
    std::filesystem::create_directories(root / "run/systemd/system");
    std::filesystem::create_directories(root / "bin");
    std::ofstream(root / "bin/systemctl") << "#!/bin/sh\n"
                                             "dir=$(dirname \"$0\")\n"
                                             "echo \"$*\" >> \"$dir/calls\"\n"
                                          << body;
    std::filesystem::permissions(root / "bin/systemctl", std::filesystem::perms::owner_all);
    return {{"QUORVANE_ROOT", root.path().string()},
            {"PATH", (root / "bin").string() + ":" + std::getenv("PATH")}};
}

// The unit is active and then takes two polls to stop.
TEST(Installer, WithSystemdTheUnitIsEnabledAndAnActiveOneIsStoppedBeforeRemoval) {
    TempRoot root;
    const auto environment =
        with_fake_systemctl(root,
                            "if [ \"$1\" = show ]; then\n"
                            "  n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                            "  echo $n > \"$dir/count\"\n"
                            "  sed -n \"${n}p\" \"$dir/states\"\n"
                            "fi\n");
    std::ofstream(root / "bin/states") << "active\ndeactivating\ndeactivating\ninactive\n";

    for (const auto& [argument, output] :
         {std::pair<std::string, std::string>{"-install", "Quorvane is installed.\n"},
          {"-remove", "Stopping Quorvane...\nQuorvane is stopped.\nQuorvane is removed.\n"}}) {
        host_test::ServiceProcess process({host_test::quorvane_binary(), argument}, environment,
                                          root / "output.txt");
        ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(0));
        EXPECT_EQ(process.output(), output);
    }
    const std::string show = "show --property=ActiveState --value Quorvane.service";
    EXPECT_EQ(host_test::read_lines(root / "bin/calls"),
              (std::vector<std::string>{"daemon-reload", "enable Quorvane.service", show,
                                        "stop --no-block Quorvane.service", show, show, show,
                                        "disable Quorvane.service", "daemon-reload"}));
    EXPECT_FALSE(std::filesystem::exists(unit_file(root)));
}

// A systemctl command that fails is printed with its exit status, before the outcome; the
// unit file is written or deleted all the same.
TEST(Installer, FailingSystemctlCommandsArePrintedWithTheirExitStatus) {
    TempRoot root;
    const auto environment = with_fake_systemctl(root,
                                                 "case \"$1\" in\n"
                                                 "  enable|disable) exit 1 ;;\n"
                                                 "  show) echo inactive ;;\n"
                                                 "esac\n");
    for (const auto& [argument, output] :
         {std::pair<std::string, std::string>{
              "-install",
              "systemctl enable Quorvane.service failed with exit status 1\n"
              "Quorvane is installed.\n"},
          {"-remove",
           "systemctl disable Quorvane.service failed with exit status 1\n"
           "Quorvane is removed.\n"}}) {
        host_test::ServiceProcess process({host_test::quorvane_binary(), argument}, environment,
                                          root / "output.txt");
        ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(0));
        EXPECT_EQ(process.output(), output);
    }
}

// Run outside systemd (no NOTIFY_SOCKET), the program says in its own output why the service
// stopped and ends with the service's failure code, so that a person at a terminal (or a
// container without a syslog daemon) learns it.
TEST(RunOption, AStartThatFailsInATerminalSaysWhyAndEndsWithItsCode) {
    const struct {
        const char* name;
        bool credentials;
        std::string instance;
        int status;  // the Windows code of the failed start
        std::string printed_first;
        std::string entry;
    } cases[] = {
        // A name that would put the data folder elsewhere: `-run` says so at once.
        {"instance name leaves its folder", true, "../x", 123,
         "The instance name \"../x\" cannot be used: it contains '/', so the data folder "
         "would not be a folder of its own in the Public Documents folder. The service start "
         "fails.\n",
         "error: Service start failed: the instance name cannot be used: "},
        // What a new user meets first: an empty root, no credentials anywhere.
        {"no credentials", false, "Demo", 13, "",
         "error: Service start failed: the server cannot start on port 0: "
         "use_certificate_chain: no certificate can be read from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.credentials) {
            ASSERT_TRUE(root.install_credentials());
        }
        host_test::ServiceProcess process({host_test::quorvane_binary(), "-run", c.instance},
                                          {{"QUORVANE_ROOT", root.path().string()},
                                           {"QUORVANE_EVENT_LOG", root.event_log().string()}},
                                          root / "output.txt");
        ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(c.status));
        const std::string output = process.output();
        EXPECT_EQ(output.rfind(c.printed_first + "information: Quorvane in OnStart\n" + c.entry, 0),
                  0u)
            << output;
        // Each entry is one line on standard error and still goes to the event log.
        const auto entries = host_test::read_lines(root.event_log());
        char code_entry[64];
        std::snprintf(code_entry, sizeof code_entry, "Service Start failed w/err 0x%08x", c.status);
        ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
        EXPECT_EQ(entries[1].rfind("error\t" + c.instance + "\t" + c.entry.substr(7), 0), 0u)
            << entries[1];
        EXPECT_EQ(entries[2], "error\t" + c.instance + "\t" + code_entry);
        EXPECT_NE(output.find("\nerror: " + std::string(code_entry) + "\n"), std::string::npos)
            << output;
    }
}

// A clean stop in a terminal ends with 0; what the service reported is in its output.
TEST(RunOption, ACleanStopInATerminalEndsWithZero) {
    TempRoot root;
    ASSERT_TRUE(root.install_credentials());
    host_test::ServiceProcess process({host_test::quorvane_binary(), "-run", "Demo"},
                                      {{"QUORVANE_ROOT", root.path().string()}},
                                      root / "output.txt");
    ASSERT_TRUE(test_support::eventually(
        [&] { return process.output().find("information: Serving") != std::string::npos; },
        std::chrono::minutes(1)))
        << process.output();
    process.signal(SIGTERM);
    ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(0)) << process.output();
    EXPECT_NE(process.output().find("information: Quorvane in OnStop\n"), std::string::npos)
        << process.output();
}

// "-check NAME" loads the credentials as the service would, without serving: the unit runs it
// before it signals a reload, so that a reload with unusable files fails visibly.
TEST(CheckOption, TellsWhetherTheCredentialsCanBeUsed) {
    const struct {
        const char* name;
        std::function<void(const TempRoot&)> damage;
        int status;
        std::string cause_begins;  // of a failure
    } cases[] = {
        {"intact set", [](const TempRoot&) {}, 0, ""},
        {"wrong passphrase",
         [](const TempRoot& root) {
             std::ofstream(root / "etc/quorvane/resources/passphrase") << "Wr0ng-Pass\n";
         },
         1, "use_private_key: the private key in "},
        {"no key",
         [](const TempRoot& root) {
             std::filesystem::remove(root / "etc/quorvane/resources/PEM/103.pem");
         },
         1, "use_private_key: no private key can be read from "},
        // The instance asks for client certificates, so their CA file belongs to its
        // credentials.
        {"client certificates required without their CA file",
         [](const TempRoot& root) {
             std::filesystem::remove(root / "etc/quorvane/resources/PEM/104.pem");
             std::ofstream(root / "etc/quorvane/registry.reg")
                 << "Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"ClientCertificates\"=dword:1\n";
         },
         1, "verify_ca: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        ASSERT_TRUE(root.install_credentials());
        c.damage(root);
        host_test::ServiceProcess process({host_test::quorvane_binary(), "-check", "Demo"},
                                          {{"QUORVANE_ROOT", root.path().string()},
                                           {"QUORVANE_EVENT_LOG", root.event_log().string()}},
                                          root / "output.txt");
        ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(c.status));
        const std::string output = process.output();
        const std::string folder = (root / "etc/quorvane/resources").string();
        if (c.status == 0) {
            EXPECT_EQ(
                output.rfind(
                    "The credentials in " + folder + " can be used: the server certificate \"", 0),
                0u)
                << output;
            EXPECT_NE(output.find("\" is valid until "), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.rfind(
                          "The credentials in " + folder + " cannot be used: " + c.cause_begins, 0),
                      0u)
                << output;
        }
        // Nothing is served and nothing is written.
        EXPECT_FALSE(std::filesystem::exists(root.event_log()));
        EXPECT_FALSE(std::filesystem::exists(root / "var"));
    }
}

// Without '-' or '/' the arguments are no options: the usage, then the service under its
// default name with an empty instance name (Log.db directly in the Public Documents folder).
TEST(RunOption, ArgumentsWithoutOptionCharacterPrintUsageAndRunUnderDefaultName) {
    TempRoot root;
    ASSERT_TRUE(root.install_credentials());
    host_test::NotifySocket notify(root / "notify");
    host_test::ServiceProcess process({host_test::quorvane_binary(), "run", "Demo"},
                                      {{"QUORVANE_ROOT", root.path().string()},
                                       {"QUORVANE_EVENT_LOG", root.event_log().string()},
                                       {"NOTIFY_SOCKET", notify.path().string()}},
                                      root / "output.txt");
    ASSERT_TRUE(notify.wait_for("READY=1", std::chrono::minutes(1))) << process.output();
    process.signal(SIGTERM);
    ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(0));

    EXPECT_EQ(process.output(), kUsage);
    const auto entries = host_test::read_lines(root.event_log());
    ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[0], "information\tQuorvane\tQuorvane in OnStart");
    EXPECT_EQ(
        entries[1].rfind("information\tQuorvane\tServing the default instance on TCP port ", 0), 0u)
        << entries[1];
    EXPECT_EQ(entries[2], "information\tQuorvane\tQuorvane in OnStop");
    EXPECT_EQ(host_test::log_rows(root.database("")),
              (std::vector<std::string>{"||Service_Started|0", "||Service_Stopped|0"}));
}

}  // namespace
