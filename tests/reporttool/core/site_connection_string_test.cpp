// What Pellory keeps of a site's connection string: every setting but the password, read back
// by libpq as the same settings.

#include "reporttool/core/site_connection_string.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>

namespace pellory {
namespace {

// The settings libpq reads from `text`, keyword to value.
std::map<std::string, std::string> Settings(const std::string& text) {
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(text.c_str(), nullptr), PQconninfoFree);
    std::map<std::string, std::string> settings;
    if (!options) return settings;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val != nullptr) settings[option->keyword] = option->val;
    }
    return settings;
}

TEST(SiteConnectionString, KeepsEverySettingButThePassword) {
    const struct {
        std::string given;
        bool holds_password;
    } cases[] = {
        {"host=pg1 dbname=quorvane user=quorvane_report", false},
        {"host=pg1,pg2 password=secret dbname=quorvane", true},
        {"postgresql://quorvane_report:secret@pg1:5433/quorvane?sslmode=require", true},
        {"host=pg1 dbname='a \\'db\\'' password='a secret\\'s'", true},
        {"application_name='x\\\\y' password=''", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HoldsPassword(c.given), c.holds_password) << c.given;
        const std::string kept = WithoutPassword(c.given);
        EXPECT_FALSE(HoldsPassword(kept)) << kept;
        EXPECT_EQ(kept.find("secret"), std::string::npos) << kept;
        auto expected = Settings(c.given);
        expected.erase("password");
        auto read_back = Settings(kept);
        read_back.erase("password");
        EXPECT_EQ(read_back, expected) << c.given << " -> " << kept;
        if (!c.holds_password) {
            EXPECT_EQ(kept, c.given);
        }
    }
    EXPECT_EQ(WithoutPassword("host='unclosed"), "host='unclosed") << "libpq cannot read it";
}

}  // namespace
}  // namespace pellory
