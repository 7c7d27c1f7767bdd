// scripts/make-credentials run as an administrator runs it, as a process: options in every
// position, command lines it must refuse before it makes anything, a set that already exists
// (its CA key is never overwritten), --renew, after which the workstation certificates
// and the clients' CA file of the set still verify, and --ecdsa, whose set the service serves.
//
// The sets come from the test_credentials fixture, copied, so that only the cases that must
// make a new CA or server key pay for an RSA key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;

const std::string kScript = MAKE_CREDENTIALS;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file under `folder` with its content, so that a refused run can be shown to have
// changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
        }
    }
    return files;
}

// A folder of the test's own holding a copy of the fixture's credential set (CA in ca/).
class CredentialSet : public testing::Test {
protected:
    void SetUp() override {
        const char* fixture = std::getenv("QUORVANE_TEST_CREDENTIALS");
        ASSERT_TRUE(fixture != nullptr && *fixture != '\0') << "QUORVANE_TEST_CREDENTIALS unset";
        fs::create_directories(dir());
        for (const char* part : {"ca", "client", "etc"}) {
            fs::copy(fs::path(fixture) / part, dir() / part, fs::copy_options::recursive);
        }
        // Only the fixture's own workstations: the copy enrols its own.
        for (const auto& entry : fs::directory_iterator(dir() / "client")) {
            if (entry.path().filename() != "ca.pem") fs::remove(entry.path());
        }
        fs::remove(dir() / "etc/quorvane/resources/PEM/104.pem");
    }

    fs::path dir() const { return folder_.path() / "set"; }
    fs::path pem(int id) const {
        return dir() / ("etc/quorvane/resources/PEM/" + std::to_string(id) + ".pem");
    }

    // Runs the script with `arguments`, where "DIR" stands for dir().
    test_support::ProgramRun make(std::vector<std::string> arguments) const {
        for (auto& argument : arguments) {
            if (argument == "DIR") argument = dir().string();
        }
        arguments.insert(arguments.begin(), kScript);
        return run_program(arguments);
    }

    // Whether `certificate` verifies against the CA file `ca` with `openssl verify`.
    static bool verifies(const fs::path& ca, const fs::path& certificate) {
        const auto run =
            run_program({"openssl", "verify", "-CAfile", ca.string(), certificate.string()});
        return run.exit_code == 0;
    }
    static std::string certificate_text(const fs::path& certificate) {
        return run_program({"openssl", "x509", "-in", certificate.string(), "-noout", "-text"})
            .output;
    }

    // Runs the service on the set in `set` (as QUORVANE_ROOT) and signs a client in and out
    // with quorvane-probe, verifying the server with the set's client/ca.pem; the probe's
    // last output, and exit status 0 when it signed in.
    static test_support::ProgramRun serve_and_sign_in(const fs::path& set) {
        const auto port = test_support::free_port();
        std::ofstream(set / "etc/quorvane/registry.reg")
            << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
               "\"Port\"=dword:"
            << std::hex << port << "\n";
        // The service runs in the background until the probe has signed in (or 10 s have
        // passed); then it is stopped by its process id.
        return run_program(
            {"bash", "-c",
             "QUORVANE_ROOT=\"$1\" QUORVANE_EVENT_LOG=\"$1/event.log\" \"$2\" -run Demo & "
             "service=$!; status=1; "
             "for _ in $(seq 100); do "
             "  if \"$3\" --port \"$4\" --ca \"$1/client/ca.pem\" --instance Demo --name WS-1 "
             "     sign-in sign-out >\"$1/probe.out\" 2>&1; then status=0; break; fi; "
             "  sleep 0.1; "
             "done; kill -TERM $service; wait $service; cat \"$1/probe.out\"; exit $status",
             "serve", set.string(), QUORVANE_BINARY, QUORVANE_PROBE, std::to_string(port)});
    }

    test_support::TempFolder folder_{"make-credentials"};
};

// Workstations are enrolled whichever order the options and DIR come in.
TEST_F(CredentialSet, EnrolsAWorkstationWithItsOptionsInAnyPosition) {
    const struct {
        std::vector<std::string> arguments;
        std::string name;
        const char* issuer;  // the CA folder under DIR
    } cases[] = {
        {{"--client", "WS-1", "DIR"}, "WS-1", "ca"},
        {{"DIR", "--client", "WS-2"}, "WS-2", "ca"},
        {{"--client", "WS-3", "--client-ca", "DIR"}, "WS-3", "client-ca"},
        {{"--client-ca", "DIR", "--client", "WS-4"}, "WS-4", "client-ca"},
        {{"DIR", "--client-ca", "--client", "WS-5"}, "WS-5", "client-ca"},
        {{"--client", "WS-6", "--", "DIR"}, "WS-6", "ca"},
    };
    const auto before = snapshot(dir() / "ca");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto run = make(c.arguments);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const fs::path certificate = dir() / "client" / (c.name + ".pem");
        ASSERT_TRUE(fs::exists(certificate)) << run.output;
        EXPECT_TRUE(verifies(dir() / c.issuer / "ca.pem", certificate));
        EXPECT_NE(certificate_text(certificate).find("Subject: CN = " + c.name), std::string::npos);
    }
    EXPECT_EQ(snapshot(dir() / "ca"), before);
}

// Command lines that cannot be meant are refused with status 2 before anything is touched.
TEST_F(CredentialSet, RefusesCommandLinesThatCannotBeMeantAndChangesNothing) {
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"--bogus", "DIR"}, "unknown option '--bogus'"},
        {{"DIR", "--client", "WS-1", "-x"}, "unknown option '-x'"},
        {{"DIR", "server.example.org", "--Renew"}, "unknown option '--Renew'"},
        {{"DIR", "--client"}, "--client needs a workstation NAME"},
        {{"--client", "--client-ca", "DIR"}, "--client needs a workstation NAME"},
        {{"--client", "WS-1", "DIR", "server.example.org"}, "belong to a server certificate"},
        {{"--client-ca", "DIR"}, "--client-ca goes with --client NAME"},
        {{"--renew", "--force", "DIR"}, "choose one"},
        {{"--client", "WS-1", "--renew", "DIR"}, "not --client ones"},
        {{"--ecdsa", "--client", "WS-1", "DIR"}, "not --client ones"},
        {{"--force"}, "no DIR given"},
    };
    const auto before = snapshot(dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto run = make(c.arguments);
        EXPECT_EQ(run.exit_code, 2) << run.output;
        EXPECT_EQ(run.output.rfind("make-credentials: ", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("--help"), std::string::npos) << run.output;
    }
    EXPECT_EQ(snapshot(dir()), before);
}

TEST_F(CredentialSet, HelpPrintsTheUsageWherever) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"DIR", "-h"}}) {
        const auto run = make(arguments);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.output.find("usage: make-credentials --renew [--ecdsa] DIR [HOST...]"),
                  std::string::npos)
            << run.output;
    }
}

// A new set over an existing one would replace the CA that every client and workstation
// trusts: refused without --force, and with it the old CA is kept beside the new one.
TEST_F(CredentialSet, ANewSetOverAnExistingOneKeepsItsCa) {
    const auto before = snapshot(dir());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"DIR"}, {"DIR", "server.example.org"}}) {
        const auto run = make(arguments);
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_NE(run.output.find("already holds a credential set"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("--renew"), std::string::npos) << run.output;
    }
    EXPECT_EQ(snapshot(dir()), before);

    const auto run = make({"DIR", "server.example.org", "--force", "192.0.2.7"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir())) {
        if (entry.path().filename().string().rfind("ca.replaced-", 0) == 0) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u) << run.output;
    EXPECT_EQ(read_file(kept[0] / "ca.key"), before.at("ca/ca.key"));
    EXPECT_NE(read_file(dir() / "ca/ca.key"), before.at("ca/ca.key"));
    EXPECT_TRUE(verifies(dir() / "client/ca.pem", pem(101)));
    const std::string text = certificate_text(pem(101));
    EXPECT_NE(text.find("Subject: CN = server.example.org"), std::string::npos);
    EXPECT_NE(text.find("DNS:server.example.org, IP Address:192.0.2.7"), std::string::npos);
}

// --renew keeps the CA, so the clients' CA file and every workstation certificate stay
// valid; the new certificate keeps the names and the key type of the old one, and the service
// can use the renewed set.
TEST_F(CredentialSet, RenewKeepsTheCaTheNamesAndTheKeyType) {
    ASSERT_EQ(make({"--client", "WS-1", "DIR"}).exit_code, 0);
    const auto before = snapshot(dir());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--renew", "DIR"}, {"DIR", "--renew"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const std::string old_certificate = read_file(pem(101));
        const auto run = make(arguments);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const auto after = snapshot(dir());
        for (const char* kept : {"ca/ca.key", "ca/ca.pem", "client/ca.pem", "client/WS-1.pem",
                                 "client/WS-1.key", "etc/quorvane/resources/PEM/104.pem"}) {
            EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
        }
        EXPECT_NE(after.at("etc/quorvane/resources/PEM/101.pem"), old_certificate);
        EXPECT_NE(after.at("etc/quorvane/resources/passphrase"),
                  before.at("etc/quorvane/resources/passphrase"));
        EXPECT_TRUE(verifies(dir() / "client/ca.pem", pem(101)));
        EXPECT_TRUE(verifies(dir() / "client/ca.pem", dir() / "client/WS-1.pem"));
        const std::string text = certificate_text(pem(101));
        EXPECT_NE(text.find("Subject: CN = localhost"), std::string::npos) << text;
        EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos) << text;
        EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos) << text;
    }

    // The service loads the renewed set as it is.
    std::filesystem::create_directories(dir() / "etc/quorvane");
    std::ofstream(dir() / "etc/quorvane/registry.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
           "\"Port\"=dword:000020fb\n";
    const auto check =
        run_program({"env", "QUORVANE_ROOT=" + dir().string(), QUORVANE_BINARY, "-check", "Demo"});
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

// An EC server key (a certificate from elsewhere, signed by the set's CA) is renewed as EC
// on its curve; the HOSTs given replace the old names.
TEST_F(CredentialSet, RenewOfAnEcKeyMakesAnEcKeyForTheHostsGiven) {
    const fs::path key = folder_.path() / "ec.key";
    const std::string ca = (dir() / "ca").string();
    const auto made = run_program(
        {"bash", "-c",
         "set -e; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out \"$1\"; "
         "openssl req -new -key \"$1\" -subj /CN=old.example -out \"$1.csr\"; "
         "openssl x509 -req -in \"$1.csr\" -CA \"$2/ca.pem\" -CAkey \"$2/ca.key\" -days 30 "
         "-set_serial 7 -out \"$3\"; cp \"$1\" \"$4\"",
         "make", key.string(), ca, pem(101).string(), pem(103).string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;

    const auto run = make({"DIR", "new.example", "--renew", "198.51.100.4"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string text = certificate_text(pem(101));
    EXPECT_NE(text.find("ASN1 OID: secp384r1"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = new.example"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, DNS:new.example, "
                        "IP Address:198.51.100.4"),
              std::string::npos)
        << text;
    EXPECT_TRUE(verifies(dir() / "client/ca.pem", pem(101)));
}

// --ecdsa makes the server key EC P-256, encrypted as the RSA key is, under a certificate
// for signing only; the service serves the set, and a renewal keeps the key type.
TEST_F(CredentialSet, AnEcdsaSetServesAndItsRenewalStaysEcdsa) {
    const fs::path set = folder_.path() / "ecdsa";
    const auto run = make({"--ecdsa", set.string(), "server.example.org"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("ECDSA P-256"), std::string::npos) << run.output;
    const fs::path certificate = set / "etc/quorvane/resources/PEM/101.pem";
    const fs::path key = set / "etc/quorvane/resources/PEM/103.pem";
    std::string text = certificate_text(certificate);
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("Key Usage: critical\n                Digital Signature\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Subject: CN = server.example.org"), std::string::npos) << text;
    EXPECT_EQ(read_file(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_TRUE(verifies(set / "client/ca.pem", certificate));

    const auto served = serve_and_sign_in(set);
    EXPECT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("sign-in -> \"o\\n\""), std::string::npos) << served.output;

    const std::string old_certificate = read_file(certificate);
    const auto renewed = make({"--renew", set.string()});
    ASSERT_EQ(renewed.exit_code, 0) << renewed.output;
    EXPECT_NE(read_file(certificate), old_certificate);
    text = certificate_text(certificate);
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, DNS:server.example.org"),
              std::string::npos)
        << text;
}

// --renew --ecdsa moves an RSA set to ECDSA under the CA it keeps: the clients' CA file and
// the workstation certificates stay as they are.
TEST_F(CredentialSet, RenewWithEcdsaMovesAnRsaSetToEcdsaUnderItsCa) {
    ASSERT_EQ(make({"--client", "WS-1", "DIR"}).exit_code, 0);
    ASSERT_NE(certificate_text(pem(101)).find("Public-Key: (4096 bit)"), std::string::npos);
    const auto before = snapshot(dir());
    const auto run = make({"DIR", "--ecdsa", "--renew"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto after = snapshot(dir());
    for (const char* kept : {"ca/ca.key", "ca/ca.pem", "client/ca.pem", "client/WS-1.pem"}) {
        EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
    }
    const std::string text = certificate_text(pem(101));
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = localhost"), std::string::npos) << text;
    EXPECT_TRUE(verifies(dir() / "client/ca.pem", pem(101)));

    const auto served = serve_and_sign_in(dir());
    EXPECT_EQ(served.exit_code, 0) << served.output;
}

// Without the CA's key (moved offline, as the guide advises) nothing can be renewed.
TEST_F(CredentialSet, RenewWithoutTheCaKeySaysSoAndChangesNothing) {
    fs::remove(dir() / "ca/ca.key");
    const auto before = snapshot(dir());
    const auto run = make({"--renew", "DIR"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.output.find("ca.key or " + (dir() / "ca/ca.pem").string() + " is missing"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(snapshot(dir()), before);
}

}  // namespace
