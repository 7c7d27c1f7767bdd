// The quorvane program's command line, run as a process under a private QUORVANE_ROOT.
// systemd does not run here: without $QUORVANE_ROOT/run/systemd/system, installing and
// removing only write and delete unit files in $QUORVANE_ROOT/etc/systemd/system, which
// stands in for systemd's folder; one test puts a scripted systemctl first on PATH instead.

#include <gtest/gtest.h>
#include <signal.h>

#include <asio.hpp>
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
#include "tests/support/free_port.h"

namespace {

using host_test::run_to_end;
using host_test::TempRoot;

const std::string kUsage =
    "Parameters:\n -install  to install the service.\n -remove   to remove the service.\n"
    " -run NAME    to run the service as instance NAME (quorvane@NAME under systemd).\n"
    " -check NAME  to check that the credentials of instance NAME can be used.\n"
    " -import-log NAME  to copy the Log.db of instance NAME into its site database.\n";

std::filesystem::path unit_file(const TempRoot& root) {
    return root / "etc/systemd/system/Quorvane.service";
}

struct Step {
    std::vector<std::string> arguments;
    std::string output;
    bool installed_after;
    // On standard error: the one-line hint of a form that does nothing, or the usage.
    std::string errors = "";
    int status = 0;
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
        {"HelpPrintsTheUsage",
         {{{"--help"}, kUsage, false}, {{"-h"}, kUsage, false}, {{"/?"}, kUsage, false}}},
        // The forms below keep their outcome (nothing on standard output, status 0) and name
        // the form probably meant on standard error.
        {"TwoDashesDoNothing",
         {{{"--install"},
           "",
           false,
           "quorvane: unknown option \"--install\"; nothing was done. Did you mean "
           "\"quorvane -install\"?\n"}}},
        {"InstallWithASecondArgumentDoesNothing",
         {{{"-install", "x"},
           "",
           false,
           "quorvane: -install takes no argument; nothing was done. Did you mean "
           "\"quorvane -install\"?\n"}}},
        {"RunWithoutANameDoesNothing",
         {{{"-run"},
           "",
           false,
           "quorvane: -run needs an instance name, as in \"quorvane -run Demo\"; nothing was "
           "started.\n"}}},
        {"MisspeltOptionDoesNothing",
         {{{"-runn", "Demo"},
           "",
           false,
           "quorvane: unknown option \"-runn\"; nothing was done. Did you mean "
           "\"quorvane -run Demo\"?\n"},
          {{"/chek", "Demo"},
           "",
           false,
           "quorvane: unknown option \"/chek\"; nothing was done. Did you mean "
           "\"quorvane -check Demo\"?\n"}}},
        {"UnknownOptionDoesNothing",
         {{{"-start"},
           "",
           false,
           "quorvane: unknown option \"-start\"; nothing was done. \"quorvane --help\" lists "
           "the options.\n"}}},
        {"CheckWithoutANameFails",
         {{{"-check"}, "", false, "quorvane: -check needs an instance name.\n" + kUsage, 1}}},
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

TEST_P(CommandLine, PrintsItsOutcomeAndEndsWithItsStatus) {
    TempRoot root;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(testing::PrintToString(step.arguments));
        const host_test::Ended ended = host_test::run_apart(root, step.arguments);
        EXPECT_EQ(ended.status, std::optional<int>(step.status));
        EXPECT_EQ(ended.output, step.output);
        EXPECT_EQ(ended.errors, step.errors);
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
    const host_test::Ended ended = host_test::run_apart(root, {"-run", name});
    // The status of every unusable instance name (ERROR_INVALID_NAME).
    EXPECT_EQ(ended.status, std::optional<int>(123));
    EXPECT_EQ(ended.output, "");
    EXPECT_EQ(ended.errors,
              "The instance name is too long: 256 bytes, beyond the limit of 34 bytes. Nothing "
              "was started.\n");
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
    // Holds a port, so that the service finds it in use.
    asio::io_context io_context;
    asio::ip::tcp::acceptor taken(io_context,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    const std::uint16_t taken_port = taken.local_endpoint().port();
    const std::string taken_text = std::to_string(taken_port);
    const std::string credentials_advice = " and start the instance again; \"quorvane -check ";
    const struct {
        const char* name;
        std::function<void(const TempRoot&)> prepare;
        std::string instance;
        int status;  // the Windows code of the failed start, or 1 when it does not fit
        std::string printed_first;
        std::string entry;
        std::string advice;  // found in the entry; for the port only when the port failed
    } cases[] = {
        // A name that would put the data folder elsewhere: `-run` says so at once.
        {"instance name leaves its folder",
         [](const TempRoot& root) { ASSERT_TRUE(root.install_credentials()); }, "../x", 123,
         "The service start fails: the instance name \"../x\" is not allowed: it contains '/', "
         "so its data folder would not be a folder of its own in <root>/var/lib/quorvane; choose "
         "a plain name such as \"Demo\".\n",
         "error: Service start failed: the instance name cannot be used: ", ""},
        {"instance name too long",
         [](const TempRoot& root) { ASSERT_TRUE(root.install_credentials()); },
         std::string(40, 'a'), 123,
         "The service start fails: the instance name \"" + std::string(40, 'a') +
             "\" is too long: 40 bytes, beyond the limit of 34 bytes; the registry key path "
             "Software\\<instance name>\\ cannot hold it; choose a shorter instance name.\n",
         "error: Service start failed: the instance name cannot be used: the instance name \"" +
             std::string(40, 'a') + "\" is too long",
         ""},
        // What a new user meets first: an empty root, no credentials anywhere.
        {"no credentials", [](const TempRoot&) {}, "Demo", 13, "",
         "error: Service start failed: the server cannot start on port 0: "
         "use_certificate_chain: no certificate can be read from <root>/etc/quorvane/resources/"
         "PEM/101.pem: the file does not exist.",
         credentials_advice},
        {"wrong passphrase",
         [](const TempRoot& root) {
             ASSERT_TRUE(root.install_credentials());
             std::ofstream(root / "etc/quorvane/resources/passphrase") << "Wr0ng-Pass\n";
         },
         "Demo", 13, "",
         "error: Service start failed: the server cannot start on port 0: use_private_key: the "
         "private key in <root>/etc/quorvane/resources/PEM/103.pem cannot be decrypted: the "
         "passphrase in <root>/etc/quorvane/resources/passphrase is wrong",
         credentials_advice},
        // 10048 does not fit an exit status.
        {"port in use",
         [taken_port](const TempRoot& root) {
             ASSERT_TRUE(root.install_credentials());
             root.set_port("Demo", taken_port);
         },
         "Demo", 1, "",
         "error: Service start failed: the server cannot start on port " + taken_text +
             ": bind: Address already in use.",
         " Another program, or another instance, uses port " + taken_text +
             " (\"ss -tlnp "
             "'sport = :" +
             taken_text +
             "'\" names it); stop it or give this instance another "
             "\"Port\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        c.prepare(root);
        const auto with_root = [&root](std::string text) {
            for (auto at = text.find("<root>"); at != std::string::npos; at = text.find("<root>")) {
                text.replace(at, 6, root.path().string());
            }
            return text;
        };
        host_test::ServiceProcess process({host_test::quorvane_binary(), "-run", c.instance},
                                          {{"QUORVANE_ROOT", root.path().string()},
                                           {"QUORVANE_EVENT_LOG", root.event_log().string()}},
                                          root / "output.txt");
        const std::optional<int> status = process.wait(std::chrono::minutes(1));
        const std::string output = process.output();
        ASSERT_EQ(status, std::optional<int>(c.status)) << output;
        const std::string entry = with_root(c.entry);
        EXPECT_EQ(output.rfind(
                      with_root(c.printed_first) + "information: Quorvane in OnStart\n" + entry, 0),
                  0u)
            << output;
        // Each entry is one line on standard error and still goes to the event log.
        const auto entries = host_test::read_lines(root.event_log());
        ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
        EXPECT_EQ(entries[1].rfind("error\t" + c.instance + "\t" + entry.substr(7), 0), 0u)
            << entries[1];
        // Only a failure of the port ends with what to do about the port.
        EXPECT_EQ(entries[1].find("uses port") != std::string::npos,
                  c.name == std::string("port in use"))
            << entries[1];
        EXPECT_NE(entries[1].find(c.advice), std::string::npos) << entries[1];
        EXPECT_EQ(entries[2].rfind("error\t" + c.instance + "\tService Start failed w/err 0x", 0),
                  0u)
            << entries[2];
        EXPECT_NE(output.find("\nerror: Service Start failed w/err 0x"), std::string::npos)
            << output;
    }
}

// Waits until the foreground service says it serves, then stops it with SIGTERM and expects
// a clean end (status 0).
void serve_then_stop(host_test::ServiceProcess& process) {
    ASSERT_TRUE(test_support::eventually(
        [&] { return process.output().find("information: Serving") != std::string::npos; },
        std::chrono::minutes(1)))
        << process.output();
    process.signal(SIGTERM);
    ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(0)) << process.output();
}

// A registry slip never moves the service to a port silently: each one gets a warning entry
// that names the key and the value and the port served instead, and the instance serves.
TEST(RunOption, EachRegistrySlipIsWarnedOfWithThePortServedInstead) {
    const std::uint16_t port = test_support::free_port();
    char port_hex[16];
    std::snprintf(port_hex, sizeof port_hex, "%08x", port);
    char port_bytes[16];
    std::snprintf(port_bytes, sizeof port_bytes, "%02x,%02x,00,00", port & 0xFF, port >> 8);
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n";
    const auto utf16le = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    const struct {
        const char* name;
        std::string file;          // the registry file's bytes
        std::string warning;       // the warning's beginning, <file> for the registry file
        std::uint16_t served = 0;  // 0: a port the system chose, named in the warning
    } cases[] = {
        {"a digit that is no hexadecimal digit", header + key + "\"Port\"=dword:8443x\r\n",
         "The \"Port\" setting cannot be used as a port number: the value \"Port\" of "
         "[HKEY_LOCAL_MACHINE\\Software\\Demo\\] in <file> cannot be read from line 4, "
         "\"Port\"=dword:8443x: dword: takes 1 to 8 hexadecimal digits (0-9, a-f). The service "
         "listens on a port the system chose: "},
        {"above 65535", header + key + "\"Port\"=dword:000120fb\r\n",
         "The \"Port\" setting cannot be used as a port number: the value \"Port\" of "
         "[HKEY_LOCAL_MACHINE\\Software\\Demo\\] in <file> is 73979 (dword:000120fb), beyond "
         "the highest port 65535. The service listens on a port the system chose: "},
        {"a text of four bytes", header + key + "\"Port\"=\"8\"\r\n",
         "The \"Port\" setting cannot be used as a port number: the value \"Port\" of "
         "[HKEY_LOCAL_MACHINE\\Software\\Demo\\] in <file> holds REG_SZ data of 4 bytes, not a "
         "REG_DWORD number. The service listens on a port the system chose: "},
        {"no key for the instance",
         header + "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"Port\"=dword:" + port_hex + "\r\n",
         "There is no \"Port\" setting: there is no key [HKEY_LOCAL_MACHINE\\Software\\Demo\\] in "
         "<file> (nor under HKEY_CURRENT_USER). The service listens on a port the system chose: "},
        {"four bytes of binary data", header + key + "\"Port\"=hex:" + port_bytes + "\r\n",
         "The \"Port\" setting is not written as a number: the value \"Port\" of "
         "[HKEY_LOCAL_MACHINE\\Software\\Demo\\] in <file> holds REG_BINARY data of 4 bytes, not "
         "a REG_DWORD number; its bytes make the number " +
             std::to_string(port) + ". The service listens on port " + std::to_string(port) + ".",
         port},
        // Read as what it is, so nothing to warn of.
        {"UTF-16LE without its byte-order mark",
         utf16le(header + key + "\"Port\"=dword:" + port_hex + "\r\n"), "", port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        ASSERT_TRUE(root.install_credentials());
        std::ofstream(root / "etc/quorvane/registry.reg", std::ios::binary) << c.file;
        host_test::ServiceProcess process({host_test::quorvane_binary(), "-run", "Demo"},
                                          {{"QUORVANE_ROOT", root.path().string()},
                                           {"QUORVANE_EVENT_LOG", root.event_log().string()}},
                                          root / "output.txt");
        ASSERT_NO_FATAL_FAILURE(serve_then_stop(process));

        const auto entries = host_test::read_lines(root.event_log());
        ASSERT_GE(entries.size(), 3u) << testing::PrintToString(entries);
        const std::string serving_prefix =
            "information\tDemo\tServing instance \"Demo\" on TCP port ";
        std::string warning = c.warning;
        if (const auto at = warning.find("<file>"); at != std::string::npos) {
            warning.replace(at, 6, (root / "etc/quorvane/registry.reg").string());
        }
        const std::size_t serving_at = c.warning.empty() ? 1 : 2;
        ASSERT_EQ(entries[serving_at].rfind(serving_prefix, 0), 0u) << entries[serving_at];
        const std::string served = entries[serving_at].substr(
            serving_prefix.size(),
            entries[serving_at].find(' ', serving_prefix.size()) - serving_prefix.size());
        if (c.served != 0) {
            EXPECT_EQ(served, std::to_string(c.served));
        }
        if (c.warning.empty()) continue;
        ASSERT_EQ(entries[1].rfind("warning\tDemo\t" + warning, 0), 0u) << entries[1];
        if (c.served == 0) {
            EXPECT_EQ(entries[1].substr(13 + warning.size(), served.size()), served) << entries[1];
        }
    }
}

// A clean stop in a terminal ends with 0; what the service reported is in its output.
TEST(RunOption, ACleanStopInATerminalEndsWithZero) {
    TempRoot root;
    ASSERT_TRUE(root.install_credentials());
    host_test::ServiceProcess process({host_test::quorvane_binary(), "-run", "Demo"},
                                      {{"QUORVANE_ROOT", root.path().string()}},
                                      root / "output.txt");
    ASSERT_NO_FATAL_FAILURE(serve_then_stop(process));
    EXPECT_NE(process.output().find("information: Quorvane in OnStop\n"), std::string::npos)
        << process.output();
}

// "-check NAME" loads the credentials as the service would, without serving: the unit runs it
// before it signals a reload, so that a reload with unusable files fails visibly.
TEST(CheckOption, TellsWhetherTheCredentialsCanBeUsed) {
    const auto change_key_text = [](const TempRoot& root, bool cut) {
        const auto key = root / "etc/quorvane/resources/PEM/103.pem";
        std::vector<std::string> lines = host_test::read_lines(key);
        if (cut) {
            lines.erase(lines.begin() + 5, lines.end() - 1);  // the text cut short
        } else {
            std::string& line = lines[lines.size() / 2];  // one character of its data changed
            line[10] = line[10] == 'A' ? 'B' : 'A';
        }
        std::ofstream out(key);
        for (const auto& line : lines) out << line << "\n";
    };
    const std::string no_key_set_up =
        "Nothing was checked: instance \"Demo\" is not set up, as there is no key "
        "[HKEY_LOCAL_MACHINE\\Software\\Demo\\] in <root>/etc/quorvane/registry.reg (nor under "
        "HKEY_CURRENT_USER). Add its key with its \"Port\" (and its other settings) first.\n";
    const struct {
        const char* name;
        std::function<void(const TempRoot&)> damage;
        int status;
        std::string errors_begin;  // of a failure, with <res> for the resources folder
        std::string instance = "Demo";
    } cases[] = {
        {"intact set", [](const TempRoot&) {}, 0, ""},
        {"wrong passphrase",
         [](const TempRoot& root) {
             std::ofstream(root / "etc/quorvane/resources/passphrase") << "Wr0ng-Pass\n";
         },
         1,
         "The credentials in <res> cannot be used: use_private_key: the private key in "
         "<res>/PEM/103.pem cannot be decrypted: the passphrase in <res>/passphrase is wrong"},
        // A damaged key is no passphrase problem.
        {"key cut short", [&](const TempRoot& root) { change_key_text(root, true); }, 1,
         "The credentials in <res> cannot be used: use_private_key: the private key in "
         "<res>/PEM/103.pem is damaged: it is no readable encrypted key"},
        {"key with a character changed",
         [&](const TempRoot& root) { change_key_text(root, false); }, 1,
         "The credentials in <res> cannot be used: use_private_key: the private key in "
         "<res>/PEM/103.pem is damaged: "},
        // A missing file reads alike, whichever file it is.
        {"no key",
         [](const TempRoot& root) {
             std::filesystem::remove(root / "etc/quorvane/resources/PEM/103.pem");
         },
         1,
         "The credentials in <res> cannot be used: use_private_key: no private key can be read "
         "from <res>/PEM/103.pem: the file does not exist.\n"},
        {"no certificate",
         [](const TempRoot& root) {
             std::filesystem::remove(root / "etc/quorvane/resources/PEM/101.pem");
         },
         1,
         "The credentials in <res> cannot be used: use_certificate_chain: no certificate can be "
         "read from <res>/PEM/101.pem: the file does not exist.\n"},
        // The instance asks for client certificates, so their CA file belongs to its
        // credentials.
        {"client certificates required without their CA file",
         [](const TempRoot& root) {
             std::filesystem::remove(root / "etc/quorvane/resources/PEM/104.pem");
             root.set_port("Demo", 8443, {"\"ClientCertificates\"=dword:1"});
         },
         1,
         "The credentials in <res> cannot be used: verify_ca: no CA certificate can be read from "
         "<res>/PEM/104.pem: the file does not exist.\n"},
        // Without its key the instance has no settings to check the files against.
        {"no registry file",
         [](const TempRoot& root) { std::filesystem::remove(root / "etc/quorvane/registry.reg"); },
         1,
         "Nothing was checked: instance \"Demo\" is not set up, as the registry file "
         "<root>/etc/quorvane/registry.reg does not exist. Add its key with its \"Port\" (and "
         "its other settings) first.\n"},
        {"no registry key for this instance",
         [](const TempRoot& root) { root.set_port("Other", 8443); }, 1, no_key_set_up},
        {"instance name too long", [](const TempRoot&) {}, 1,
         "Nothing was checked. The instance name \"" + std::string(40, 'n') +
             "\" is too long: 40 bytes, beyond the limit of 34 bytes; ",
         std::string(40, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        ASSERT_TRUE(root.install_credentials());
        root.set_port("Demo", 8443);
        c.damage(root);
        const host_test::Ended ended = host_test::run_apart(root, {"-check", c.instance});
        EXPECT_EQ(ended.status, std::optional<int>(c.status));
        const std::string folder = (root / "etc/quorvane/resources").string();
        if (c.status == 0) {
            EXPECT_EQ(
                ended.output.rfind(
                    "The credentials in " + folder + " can be used: the server certificate \"", 0),
                0u)
                << ended.output;
            EXPECT_NE(ended.output.find("\" is valid until "), std::string::npos) << ended.output;
            EXPECT_EQ(ended.errors, "");
        } else {
            std::string begin = c.errors_begin;
            for (const auto& [mark, path] : {std::pair<std::string, std::string>{"<res>", folder},
                                             {"<root>", root.path().string()}}) {
                for (auto at = begin.find(mark); at != std::string::npos; at = begin.find(mark)) {
                    begin.replace(at, mark.size(), path);
                }
            }
            EXPECT_EQ(ended.errors.rfind(begin, 0), 0u) << ended.errors;
            EXPECT_EQ(ended.output, "");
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
                                      root / "output.txt", root / "errors.txt");
    ASSERT_TRUE(notify.wait_for("READY=1", std::chrono::minutes(1))) << process.output();
    process.signal(SIGTERM);
    ASSERT_EQ(process.wait(std::chrono::minutes(1)), std::optional<int>(0));

    EXPECT_EQ(process.output(), kUsage);
    EXPECT_EQ(process.errors(),
              "quorvane: \"run Demo\" is no command; the service runs under the default name "
              "\"Quorvane\". Did you mean \"quorvane -run Demo\"?\n");
    const auto entries = host_test::read_lines(root.event_log());
    ASSERT_EQ(entries.size(), 4u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[0], "information\tQuorvane\tQuorvane in OnStart");
    // The instance without a name has no registry key, so no port of its own.
    EXPECT_EQ(entries[1].rfind("warning\tQuorvane\tThere is no \"Port\" setting: the instance "
                               "without a name has no key of its own in " +
                                   (root / "etc/quorvane/registry.reg").string() +
                                   ". The service listens on a port the system chose: ",
                               0),
              0u)
        << entries[1];
    EXPECT_EQ(
        entries[2].rfind("information\tQuorvane\tServing the default instance on TCP port ", 0), 0u)
        << entries[2];
    EXPECT_EQ(entries[3], "information\tQuorvane\tQuorvane in OnStop");
    EXPECT_EQ(host_test::log_rows(root.database("")),
              (std::vector<std::string>{"||Service_Started|0", "||Service_Stopped|0"}));
}

}  // namespace
