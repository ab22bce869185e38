// The permission assistant. It is started with exactly
//   --permission accessibility|input_monitoring --app-name <name>
//   --app-bundle <path> --parent-pid <pid>
// tells the user where the permission is granted, and stays until it is
// killed or the application that started it is gone. A command line of any
// other shape ends it with 64.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr int USAGE_EXIT = 64;

struct Arguments {
    std::string permission;
    std::string app_name;
    std::string app_bundle;
    pid_t parent = 0;
};

bool parse(int argc, char** argv, Arguments& out) {
    if (argc != 9) return false;
    const std::string_view names[] = {"--permission", "--app-name", "--app-bundle", "--parent-pid"};
    for (int i = 0; i < 4; ++i) {
        if (names[i] != argv[1 + 2 * i]) return false;
    }
    out.permission = argv[2];
    out.app_name = argv[4];
    out.app_bundle = argv[6];
    if (out.permission != "accessibility" && out.permission != "input_monitoring") return false;
    if (out.app_name.empty() || out.app_bundle.empty()) return false;
    const std::string_view pid = argv[8];
    long value = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (ec != std::errc{} || end != pid.data() + pid.size() || value <= 1) return false;
    out.parent = static_cast<pid_t>(value);
    return true;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: vellum-key-permission-assistant --permission accessibility|input_monitoring "
                     "--app-name <name> --app-bundle <path> --parent-pid <pid>\n");
        return USAGE_EXIT;
    }
    const char* pane = args.permission == "accessibility" ? "Accessibility" : "Input Monitoring";
    std::printf("Open System Settings > Privacy & Security > %s and switch on %s (%s).\n", pane, args.app_name.c_str(),
                args.app_bundle.c_str());
    std::fflush(stdout);
    // When the application started it, being re-parented also tells that it is gone.
    const bool child_of_parent = ::getppid() == args.parent;
    while (alive(args.parent) && (!child_of_parent || ::getppid() == args.parent)) ::usleep(200 * 1000);
    return 0;
}
