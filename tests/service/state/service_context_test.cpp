// ServiceContext: the port read from the registry file, the limits on the instance name and
// the data folder path and the data folder itself.

#include "service/state/service_context.h"

#include <gtest/gtest.h>

#include <string>

#include "service/state/registry_settings.h"
#include "state_test_support.h"

namespace {

using state_test::FreshRoot;

class Port : public FreshRoot {};

TEST_F(Port, IsReadFromTheRegistryFileAsWindowsWouldRead) {
    const struct {
        const char* label;
        const char* registry;  // nullptr: no registry file at all
        std::uint32_t port;
    } cases[] = {
        {"local machine", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:000020fb\n", 8443},
        {"current user wins over local machine",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:00000001\n"
         "[HKEY_CURRENT_USER\\Software\\Demo]\n\"Port\"=dword:00000002\n",
         2},
        {"only in the 32-bit view",
         "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Demo]\n\"Port\"=dword:00000bb8\n", 3000},
        {"native key present without Port hides the 32-bit view",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Other\"=dword:1\n"
         "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Demo]\n\"Port\"=dword:00000bb8\n",
         0},
        {"value name in another case", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"port\"=dword:5\n",
         0},
        {"other case under current user, exact name under local machine",
         "[HKEY_CURRENT_USER\\Software\\Demo]\n\"PORT\"=dword:5\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:7\n",
         7},
        {"key path in another case", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\demo]\n\"Port\"=dword:9\n", 9},
        {"REG_SZ of four digits is ten bytes",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
         "\"Port\"=\"8443\"\n",
         0},
        {"REG_SZ of one digit fits four bytes",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=\"5\"\n", 0x35},
        {"QWORD is too long",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex(b):fb,20,0,0,0,0,0,0\n", 0},
        {"above 65535 kept as read",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:00011170\n", 70000},
        {"no key for the instance", "[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"Port\"=dword:1\n", 0},
        {"no registry file", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(root_ / "etc");
        if (c.registry != nullptr) write_registry(c.registry);
        context().reset_for_tests();
        context().initialise();
        EXPECT_EQ(context().port(), c.port);
    }
}

// A "Port" value that exists but is no REG_DWORD is still read as Windows reads it, and
// initialise() says what is wrong with it, naming the registry file, hive and key.
TEST_F(Port, ValueThatIsNoDwordIsDescribed) {
    const struct {
        const char* label;
        const char* registry;
        const char* problem;  // the note after the key; nullptr: no note
    } cases[] = {
        {"REG_DWORD", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:000020fb\n", nullptr},
        {"no value", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Other\"=dword:1\n", nullptr},
        {"other case only", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"port\"=\"x\"\n", nullptr},
        {"REG_SZ", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=\"8443\"\n",
         "holds REG_SZ data of 10 bytes, not a REG_DWORD number"},
        {"REG_SZ that fits four bytes", "[HKEY_CURRENT_USER\\Software\\Demo]\n\"Port\"=\"5\"\n",
         "holds REG_SZ data of 4 bytes, not a REG_DWORD number"},
        {"REG_QWORD", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex(b):fb,20,0,0,0,0,0,0\n",
         "holds REG_QWORD data of 8 bytes, not a REG_DWORD number"},
        {"short REG_DWORD", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex(4):fb,20\n",
         "holds REG_DWORD data of 2 bytes, not a REG_DWORD number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_registry(c.registry);
        context().reset_for_tests();
        context().initialise();
        const auto note = context().port_problem();
        if (c.problem == nullptr) {
            EXPECT_EQ(note, std::nullopt);
            continue;
        }
        ASSERT_TRUE(note.has_value());
        const std::string hive =
            std::string(c.registry).substr(1, std::string(c.registry).find('\\') - 1);
        EXPECT_EQ(*note, "the value \"Port\" of [" + hive + "\\Software\\Demo\\] in " +
                             (root_ / "etc/quorvane/registry.reg").string() + " " + c.problem);
    }
}

TEST_F(Port, ValueExistsComparesExactNamesAndCountsValues) {
    write_registry("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:1\n\"Mode\"=\"x\"\n");
    const auto lm = platform::RegistryHive::local_machine;
    EXPECT_TRUE(registry_value_exists(lm, "Software\\Demo\\", "Port"));
    EXPECT_FALSE(registry_value_exists(lm, "Software\\Demo\\", "port"));
    EXPECT_FALSE(registry_value_exists(lm, "Software\\Demo\\", "Por"));
    EXPECT_FALSE(
        registry_value_exists(platform::RegistryHive::current_user, "Software\\Demo\\", "Port"));
    EXPECT_EQ(read_registry_dword("Software\\Absent\\", "Port", 42u), 42u);

    platform::RegistryKey key;
    EXPECT_EQ(registry_value_count(key), 0u);  // not open
    ASSERT_EQ(
        platform::open_registry_key(lm, "Software\\Demo", platform::RegistryView::native, key),
        platform::RegistryStatus::success);
    EXPECT_EQ(registry_value_count(key), 2u);
}

class Limits : public FreshRoot {};

TEST_F(Limits, InstanceNameForTheRegistryKeyPath) {
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {std::string(34, 'a'), true},
        {std::string(35, 'a'), false},
        {[] {  // 17 two-byte characters: 34 bytes
             std::string s;
             for (int i = 0; i < 17; ++i) s += "é";
             return s;
         }(),
         true},
        {std::string(33, 'a') + "é", false},  // 34 characters, 35 bytes
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context().set_instance_name(c.name);
        if (c.accepted) {
            EXPECT_EQ(context().registry_key_path(), "Software\\" + c.name + "\\");
            continue;
        }
        try {
            context().registry_key_path();
            ADD_FAILURE() << "no exception";
        } catch (const std::length_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("34 bytes"), std::string::npos) << message;
            EXPECT_NE(message.find(c.name), std::string::npos) << message;
        }
        EXPECT_THROW(context().initialise(), std::length_error);
    }
}

TEST_F(Limits, InstanceNameAndPathForTheDataFolder) {
    context().set_instance_name(std::string(99, 'n'));
    EXPECT_EQ(context().data_folder(), public_documents() / std::string(99, 'n'));
    EXPECT_TRUE(std::filesystem::is_directory(context().data_folder()));

    context().set_instance_name(std::string(100, 'n'));
    try {
        context().data_folder();
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& error) {
        EXPECT_NE(std::string(error.what()).find("99 bytes"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(public_documents() / std::string(100, 'n')));
}

TEST_F(Limits, DataFolderPathForTheDatabase) {
    // A system root padded so that the data folder path of a 50-byte name is 259 bytes long;
    // one more byte in the name makes it 260.
    const std::size_t fixed = root_.string().size() + std::string("/var/lib/quorvane/").size();
    const std::size_t padding = 259 - 50 - fixed - 1;  // -1 for the '/' after the root
    const auto padded_root = root_ / std::string(padding, 'p');
    setenv("QUORVANE_ROOT", padded_root.c_str(), 1);
    const auto documents = padded_root / "var/lib/quorvane";

    for (const std::size_t length : {std::size_t{259}, std::size_t{260}}) {
        SCOPED_TRACE(length);
        const std::string name(length - 209, 'd');
        context().set_instance_name(name);
        const auto folder = documents / name;
        ASSERT_EQ(folder.string().size(), length);
        if (length == 259) {
            EXPECT_EQ(context().database_path(), folder / "Log.db");
            EXPECT_TRUE(std::filesystem::is_directory(folder));
        } else {
            try {
                context().database_path();
                ADD_FAILURE() << "no exception";
            } catch (const std::length_error& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find("259 bytes"), std::string::npos) << message;
                EXPECT_NE(message.find(folder.string()), std::string::npos) << message;
            }
            EXPECT_FALSE(std::filesystem::exists(folder)) << "refused, yet made";
        }
    }
}

class DataFolder : public FreshRoot {};

TEST_F(DataFolder, IsMadeUnderPublicDocumentsAndAgainWhenRemoved) {
    EXPECT_FALSE(std::filesystem::exists(public_documents()));
    EXPECT_EQ(context().data_folder(), demo_folder());
    EXPECT_TRUE(std::filesystem::is_directory(demo_folder()));
    EXPECT_EQ(context().database_path(), demo_database());

    std::filesystem::remove_all(public_documents());
    EXPECT_EQ(context().database_path(), demo_database());
    EXPECT_TRUE(std::filesystem::is_directory(demo_folder()));
}

TEST_F(DataFolder, EmptyInstanceNameUsesPublicDocumentsItself) {
    context().set_instance_name("");
    EXPECT_EQ(context().database_path().lexically_normal(), public_documents() / "Log.db");
}

TEST_F(DataFolder, FailureToMakeItNamesTheOperationAndPath) {
    std::filesystem::create_directories(public_documents());
    std::ofstream(demo_folder()) << "a file where the folder belongs";
    try {
        context().data_folder();
        ADD_FAILURE() << "no exception";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create_directory"), std::string::npos);
        EXPECT_EQ(error.path1(), demo_folder());
    }
    // The start makes Log.db there, and so fails the same way.
    EXPECT_THROW(context().database_path(), std::filesystem::filesystem_error);
}

// A name must make exactly one folder of its own under Public Documents; one that would
// lead elsewhere is refused before anything is made, Public Documents itself included.
TEST_F(DataFolder, InstanceNamesThatNameNoFolderOfTheirOwnAreRefusedBeforeAnythingIsMade) {
    const struct {
        std::string name;
        const char* problem;  // part of the message; nullptr: accepted
    } cases[] = {
        {"../escape", "contains '/'"},
        {"a/b", "contains '/'"},
        {"/abs", "contains '/'"},
        {std::string("a\0b", 3), "contains a NUL byte"},
        {".", "\".\" names an existing folder"},
        {"..", "\"..\" names an existing folder"},
        {"...", nullptr},
        {".hidden", nullptr},
        {"a..b", nullptr},
        {"a\\b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        std::filesystem::remove_all(root_ / "var");
        context().set_instance_name(c.name);
        if (c.problem == nullptr) {
            EXPECT_EQ(context().data_folder(), public_documents() / c.name);
            EXPECT_TRUE(std::filesystem::is_directory(public_documents() / c.name));
            continue;
        }
        try {
            context().data_folder();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
        }
        EXPECT_THROW(context().database_path(), std::invalid_argument);
        EXPECT_FALSE(std::filesystem::exists(root_ / "var")) << "something was made";
        EXPECT_FALSE(std::filesystem::exists(root_ / "escape"));
    }
}

class Context : public FreshRoot {};

TEST_F(Context, ResetForTestsKeepsTheName) {
    write_registry("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:00000010\n");
    context().initialise();
    ASSERT_EQ(context().port(), 16u);
    context().reset_for_tests();
    EXPECT_EQ(context().port(), 0u);
    EXPECT_EQ(context().instance_name(), "Demo");
    EXPECT_EQ(&ServiceContext::instance(), &context());
}

}  // namespace
