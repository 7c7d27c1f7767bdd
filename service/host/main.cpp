// The quorvane program: installs itself as a service, removes that service, runs as the
// service (under a chosen instance name with "-run <name>"), checks that the credentials
// can be used ("-check <name>", which the unit runs before a reload), or copies an instance's
// Log.db into its site database ("-import-log <name>"). "-h" and "--help" print the usage.
//
// Exit status. Under systemd (NOTIFY_SOCKET set) the service's end is told through the
// notifications, and the program ends with 0 as it always has. Run anywhere else (in a
// terminal, a container, a script) the service also writes each event log entry to standard
// error, and the program ends with the service's failure: its exit code when that fits an
// exit status (1 to 255), 1 for any other failure, 0 after a clean stop. An instance name
// longer than the command line stores ends with 123 (ERROR_INVALID_NAME), as the service's
// own refusal of a name does. "-check" ends with 1 when the credentials cannot be used or
// nothing could be checked, and "-check" without a name with 1; "-import-log" ends with 1 when
// the import could not run or stopped, and without a name with 1. Everything else ends with 0.
//
// A command line that does nothing, or does something other than it seems to ask for (an
// option word misspelt, "--install", "-run" without a name, "run Demo" without its dash),
// keeps its outcome and gets one line on standard error naming the form probably meant.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/service_control.h"
#include "service/host/credential_check.h"
#include "service/host/installer.h"
#include "service/host/log_import_command.h"
#include "service/host/quorvane_service.h"
#include "service/state/service_context.h"

namespace {

constexpr const char* kServiceName = "Quorvane";
constexpr const char* kDisplayName = "Quor Vane";
// The longest instance name the command line stores, in bytes of UTF-8.
constexpr std::size_t kMaxInstanceNameBytes = 255;
// The exit status of a start refused for its instance name (ERROR_INVALID_NAME).
constexpr int kInvalidNameStatus = 123;

// The first three lines are those a service started without arguments has always printed.
constexpr const char* kUsage =
    "Parameters:\n"
    " -install  to install the service.\n"
    " -remove   to remove the service.\n"
    " -run NAME    to run the service as instance NAME (quorvane@NAME under systemd).\n"
    " -check NAME  to check that the credentials of instance NAME can be used.\n"
    " -import-log NAME  to copy the Log.db of instance NAME into its site database.\n";

// The option words, and the number of arguments that follow each.
struct Option {
    const char* word;
    int arguments;
};
constexpr Option kOptions[] = {
    {"install", 0}, {"remove", 0}, {"run", 1}, {"check", 1}, {"import-log", 1}};

// The option word of an argument that begins with '-' or '/', in lower case; nothing for
// any other argument.
std::optional<std::string> option_word(const char* argument) {
    if (argument[0] != '-' && argument[0] != '/') return std::nullopt;
    std::string word(argument + 1);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

bool is_help(const std::string& word) {
    return word == "h" || word == "-help" || word == "help" || word == "?";
}

// The number of single-character edits that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The option `word` probably stands for (leading dashes dropped, at most two edits away).
const Option* meant_option(std::string word) {
    word.erase(0, word.find_first_not_of('-'));
    const Option* best = nullptr;
    std::size_t best_distance = 3;
    for (const Option& option : kOptions) {
        const std::size_t distance = edit_distance(word, option.word);
        if (distance < best_distance) {
            best = &option;
            best_distance = distance;
        }
    }
    return best;
}

// `quorvane -<word>` followed by as many of the arguments after `first` as the option takes.
std::string command_text(const Option& option, int count, char** argv, int first) {
    std::string text = std::string("quorvane -") + option.word;
    for (int i = first; i < first + option.arguments && i <= count; ++i) {
        text += " ";
        text += argv[i];
    }
    if (option.arguments > 0 && first > count) text += " NAME";
    return text;
}

void hint(const std::string& text) {
    std::fprintf(stderr, "quorvane: %s\n", text.c_str());
}

// The hint for an option word that is none of ours (nothing was done).
void hint_unknown_option(int count, char** argv) {
    const std::string text = std::string("unknown option \"") + argv[1] + "\"; nothing was done";
    const Option* meant = meant_option(*option_word(argv[1]));
    if (meant == nullptr) {
        hint(text + ". \"quorvane --help\" lists the options.");
    } else {
        hint(text + ". Did you mean \"" + command_text(*meant, count, argv, 2) + "\"?");
    }
}

// The hint for arguments that are no command, which run the service under the default name.
void hint_no_command(int count, char** argv) {
    std::string given;
    for (int i = 1; i <= count; ++i) given += (i > 1 ? " " : "") + std::string(argv[i]);
    std::string text = "\"" + given +
                       "\" is no command; the service runs under the default name \"" +
                       kServiceName + "\".";
    // An option word without its '-' or '/' is taken for that option.
    const auto first = option_word(argv[1]);
    const std::string word = first ? *first : *option_word((std::string("-") + argv[1]).c_str());
    for (const Option& option : kOptions) {
        if (word == option.word) {
            text += first ? std::string(" \"-") + option.word + "\" takes " +
                                (option.arguments == 0 ? "no argument." : "one instance name.")
                          : " Did you mean \"" + command_text(option, count, argv, 2) + "\"?";
            break;
        }
    }
    hint(text);
}

// Runs the service to its end; returns the program's exit status (see above).
int run_service(const char* service_name) {
    const bool foreground = !platform::service_manager_listens();
    // A person at a terminal sees no syslog; tell them what the service reports.
    platform::set_event_log_echo(foreground);
    Quorvane service(service_name, true, true, false);
    if (!CServiceBase::Run(service)) {
        std::printf("Service failed to run w/err 0x%08lx\n",
                    static_cast<unsigned long>(platform::GetLastError()));
        return foreground ? 1 : 0;
    }
    if (!foreground) return 0;
    const platform::DWORD failure = service.FailureCode();
    if (failure == 0) return 0;
    return failure <= 255 ? static_cast<int>(failure) : 1;
}

// "-run NAME".
int run_instance(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length > kMaxInstanceNameBytes) {
        std::fprintf(stderr,
                     "The instance name is too long: %zu bytes, beyond the limit of %zu bytes. "
                     "Nothing was started.\n",
                     length, ServiceContext::kMostInstanceNameBytes);
        return kInvalidNameStatus;
    }
    auto& context = ServiceContext::instance();
    context.set_instance_name(name);
    // The service refuses such a name at its start (an error entry and a failed start, which
    // is what a service manager sees); the person at the console is told here first.
    if (const auto refused = context.instance_name_refusal()) {
        std::fprintf(stderr, "The service start fails: %s.\n", refused->c_str());
    }
    return run_service(name);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc - 1;
    const auto first = count >= 1 ? option_word(argv[1]) : std::nullopt;
    if (first && is_help(*first)) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (count == 1 && first) {
        if (*first == "install") {
            install_service(kServiceName, kDisplayName);
        } else if (*first == "remove") {
            remove_service(kServiceName);
        } else if (*first == "check") {
            std::fprintf(stderr, "quorvane: -check needs an instance name.\n%s", kUsage);
            return 1;
        } else if (*first == "run") {
            hint("-run needs an instance name, as in \"quorvane -run Demo\"; nothing was started.");
        } else if (*first == "import-log") {
            std::fprintf(stderr, "quorvane: -import-log needs an instance name.\n%s", kUsage);
            return 1;
        } else {
            hint_unknown_option(count, argv);
        }
        return 0;
    }
    if (count == 2 && first) {
        if (*first == "run") return run_instance(argv[2]);
        if (*first == "import-log") return import_log_command(argv[2]);
        if (*first == "check") {
            ServiceContext::instance().set_instance_name(argv[2]);
            return check_credentials() ? 0 : 1;
        }
        if (*first == "install" || *first == "remove") {
            hint("-" + *first + " takes no argument; nothing was done. Did you mean \"quorvane -" +
                 *first + "\"?");
        } else {
            hint_unknown_option(count, argv);
        }
        return 0;
    }
    if (count > 0) hint_no_command(count, argv);
    std::printf("%s", kUsage);
    std::fflush(stdout);
    return run_service(kServiceName);
}
