// The metrics endpoint's settings as read from the registry file: absent values mean no
// endpoint, a port beyond 65535 or a value of the wrong type is described and not used.

#include "service/state/metrics_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "service/state/service_context.h"
#include "state_test_support.h"

namespace {

using state_test::FreshRoot;

class MetricsSettingsRead : public FreshRoot {};

TEST_F(MetricsSettingsRead, FromTheInstanceKey) {
    const struct {
        const char* label;
        const char* values;  // under [HKEY_LOCAL_MACHINE\Software\Demo]
        std::uint16_t port;
        const char* address;
        const char* problem;  // a part of the one problem; nullptr: none
    } cases[] = {
        {"neither value", "\"Port\"=dword:000020fb\n", 0, "127.0.0.1", nullptr},
        {"port only", "\"MetricsPort\"=dword:000024f8\n", 9464, "127.0.0.1", nullptr},
        {"port and address", "\"MetricsPort\"=dword:000024f8\n\"MetricsAddress\"=\"0.0.0.0\"\n",
         9464, "0.0.0.0", nullptr},
        {"IPv6 address", "\"MetricsPort\"=dword:000024f8\n\"MetricsAddress\"=\"::1\"\n", 9464,
         "::1", nullptr},
        {"empty address is the default", "\"MetricsPort\"=dword:1\n\"MetricsAddress\"=\"\"\n", 1,
         "127.0.0.1", nullptr},
        {"port 0 is no endpoint", "\"MetricsPort\"=dword:0\n", 0, "127.0.0.1", nullptr},
        {"port beyond 65535", "\"MetricsPort\"=dword:00010000\n", 0, "127.0.0.1",
         "\"MetricsPort\" is 65536, beyond the highest port 65535; no metrics endpoint runs"},
        {"port as text", "\"MetricsPort\"=\"9464\"\n", 0, "127.0.0.1",
         "holds REG_SZ data of 10 bytes, not a REG_DWORD number; no metrics endpoint runs"},
        {"address as a number", "\"MetricsPort\"=dword:5\n\"MetricsAddress\"=dword:7f000001\n", 5,
         "127.0.0.1",
         "holds REG_DWORD data of 4 bytes, not a REG_SZ text; the endpoint listens on 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_registry(std::string("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n") + c.values);
        const MetricsSettings settings = context().read_metrics_settings();
        EXPECT_EQ(settings.port, c.port);
        EXPECT_EQ(settings.enabled(), c.port != 0);
        EXPECT_EQ(settings.address, c.address);
        if (c.problem == nullptr) {
            EXPECT_TRUE(settings.problems.empty()) << settings.problems.front();
        } else {
            ASSERT_EQ(settings.problems.size(), 1u);
            EXPECT_NE(settings.problems.front().find(c.problem), std::string::npos)
                << settings.problems.front();
        }
    }
}

// Read anew at each call: a reload compares what it reads with what the endpoint runs with.
TEST_F(MetricsSettingsRead, AChangedFileGivesOtherSettings) {
    write_registry("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"MetricsPort\"=dword:000024f8\n");
    const MetricsSettings before = context().read_metrics_settings();
    EXPECT_EQ(context().read_metrics_settings(), before);
    write_registry("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"MetricsPort\"=dword:000024f9\n");
    EXPECT_NE(context().read_metrics_settings(), before);
}

}  // namespace
