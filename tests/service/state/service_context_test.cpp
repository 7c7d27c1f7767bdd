// ServiceContext: the port read from the registry file, the limits on the instance name and
// the data folder path and the data folder itself.

#include "service/state/service_context.h"

#include <gtest/gtest.h>

#include <string>

#include "service/state/port_setting.h"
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
        // Text is never taken for its bytes, though "5" fits four of them.
        {"REG_SZ of one digit fits four bytes",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=\"5\"\n", 0},
        {"QWORD is too long",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex(b):fb,20,0,0,0,0,0,0\n", 0},
        // Data of up to four bytes that is not text keeps serving the number its bytes make.
        {"REG_BINARY of four bytes",
         "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex:fb,20,00,00\n", 8443},
        // Its low 16 bits might be another instance's port.
        {"above 65535", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:000120fb\n", 0},
        {"line that cannot be read", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:8443x\n",
         0},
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

// Whenever the port is not one the setting names plainly, initialise() keeps a note saying
// why, naming the registry file, the hive and key, and the value.
TEST_F(Port, ValueThatNamesNoPortPlainlyIsDescribed) {
    using Note = PortSetting::Note;
    const struct {
        const char* label;
        const char* registry;  // nullptr: no registry file
        std::uint16_t port;
        Note note;
        std::string why;  // <value> and <file> stand for the value's label and the file
    } cases[] = {
        {"REG_DWORD", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:000020fb\n", 8443,
         Note::none, ""},
        {"no registry file", nullptr, 0, Note::missing, "the registry file <file> does not exist"},
        {"no key", "[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"Port\"=dword:1\n", 0, Note::missing,
         "there is no key [HKEY_LOCAL_MACHINE\\Software\\Demo\\] in <file> (nor under "
         "HKEY_CURRENT_USER)"},
        {"no value", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Other\"=dword:1\n", 0, Note::missing,
         "the key Software\\Demo\\ in <file> has no value \"Port\""},
        {"other case only", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"port\"=dword:20fb\n", 0,
         Note::missing,
         "the key Software\\Demo\\ in <file> has no value \"Port\" (it has \"port\", which does "
         "not count: value names are matched with their case)"},
        {"line that cannot be read", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:8443x\n",
         0, Note::unusable,
         "<value> cannot be read from line 4, \"Port\"=dword:8443x: dword: takes 1 to 8 "
         "hexadecimal digits (0-9, a-f)"},
        {"zero", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:0\n", 0, Note::unusable,
         "<value> is 0 (dword:00000000), which is no port"},
        {"above 65535", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:000120fb\n", 0,
         Note::unusable, "<value> is 73979 (dword:000120fb), beyond the highest port 65535"},
        {"REG_SZ", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=\"8443\"\n", 0, Note::unusable,
         "<value> holds REG_SZ data of 10 bytes, not a REG_DWORD number"},
        {"REG_SZ that fits four bytes", "[HKEY_CURRENT_USER\\Software\\Demo]\n\"Port\"=\"5\"\n", 0,
         Note::unusable, "<value> holds REG_SZ data of 4 bytes, not a REG_DWORD number"},
        {"REG_QWORD", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex(b):fb,20,0,0,0,0,0,0\n",
         0, Note::unusable, "<value> holds REG_QWORD data of 8 bytes, not a REG_DWORD number"},
        {"short REG_DWORD", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex(4):fb,20\n", 8443,
         Note::from_bytes,
         "<value> holds REG_DWORD data of 2 bytes, not a REG_DWORD number; its bytes make the "
         "number 8443"},
        {"REG_BINARY of zeros", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=hex:0,0\n", 0,
         Note::unusable,
         "<value> holds REG_BINARY data of 2 bytes, not a REG_DWORD number; its bytes make the "
         "number 0, which is no port"},
    };
    const std::string file = (root_ / "etc/quorvane/registry.reg").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(root_ / "etc");
        if (c.registry != nullptr) write_registry(c.registry);
        context().reset_for_tests();
        context().initialise();
        const PortSetting& setting = context().port_setting();
        EXPECT_EQ(setting.port, c.port);
        EXPECT_EQ(context().port(), c.port);
        EXPECT_EQ(setting.note, c.note);
        std::string why = c.why;
        const std::string hive =
            c.registry == nullptr
                ? std::string()
                : std::string(c.registry).substr(1, std::string(c.registry).find('\\') - 1);
        for (const auto& [mark, text] :
             {std::pair<std::string, std::string>{
                  "<value>", "the value \"Port\" of [" + hive + "\\Software\\Demo\\] in <file>"},
              {"<file>", file}}) {
            for (auto at = why.find(mark); at != std::string::npos; at = why.find(mark)) {
                why.replace(at, mark.size(), text);
            }
        }
        EXPECT_EQ(setting.why, why);
        EXPECT_EQ(port_warning(setting, 4711).has_value(), c.note != Note::none);
    }
}

// The warning names what is wrong and the port served instead, and says how to write it.
TEST(PortWarning, SaysWhatIsWrongAndThePortServedInstead) {
    using Note = PortSetting::Note;
    EXPECT_EQ(port_warning({.port = 8443, .note = Note::none, .why = ""}, 8443), std::nullopt);
    EXPECT_EQ(port_warning({.port = 0, .note = Note::missing, .why = "<why>"}, 40001),
              "There is no \"Port\" setting: <why>. The service listens on a port the system "
              "chose: 40001, which clients cannot know. Add \"Port\"=dword:<hexadecimal number> "
              "under the instance's key and restart the instance.");
    EXPECT_EQ(port_warning({.port = 0, .note = Note::unusable, .why = "<why>"}, 40001),
              "The \"Port\" setting cannot be used as a port number: <why>. The service listens "
              "on a port the system chose: 40001. Write the port as \"Port\"=dword:<hexadecimal "
              "number>.");
    EXPECT_EQ(port_warning({.port = 8443, .note = Note::from_bytes, .why = "<why>"}, 8443),
              "The \"Port\" setting is not written as a number: <why>. The service listens on "
              "port 8443. Write the port as \"Port\"=dword:<hexadecimal number>.");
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
