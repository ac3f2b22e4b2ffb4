// The Debian package of this build, as a person gets it: CPack makes the .deb from the build's own
// binaries (the ctest fixture pimu_deb), Debian's checkers read it, dpkg installs it into a scratch
// root, and the installed pimu runs there as an unprivileged user with the installed pimu-hook
// reporting to it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/autostart.hpp"
#include "support/hook_client.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::read_text;
using pimu::test::write_text;

namespace {

constexpr uid_t nobody = 65534;
const std::string app_id = "com.ostreldevs.pimu";

// The .deb the fixture made.
fs::path built_package() {
    const char* dir = std::getenv("PIMU_PACKAGE_DIR");
    if (!dir)
        return {};
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".deb")
            return entry.path();
    return {};
}

// A folder under /tmp that every user may pass through (an unprivileged program runs from it),
// removed with everything in it at the end.
class OpenFolder {
public:
    OpenFolder() {
        std::string pattern = "/tmp/pimu-deb-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        fs::permissions(m_path, fs::perms(0755));
    }
    ~OpenFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct Ran {
    int code = -1;
    std::string out;  // standard output and error
};

Ran run(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv)
        command += pimu::test::shell_quoted(a) + " ";
    command += "2>&1";
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p))
        r.out += buf;
    int status = p ? ::pclose(p) : -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A PNG's width and height, from its header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
    auto at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3]));
    };
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    return {at(16), at(20)};
}

// A command line run as the unprivileged user (when the test runs as root) with nothing of the
// test's environment: the HOME given, and a PATH holding the installed package's programs alone, so
// that no program the package only recommends is there.
std::vector<std::string> as_user(const fs::path& home, const fs::path& root, std::vector<std::string> argv) {
    std::vector<std::string> line;
    if (::geteuid() == 0)
        line = {"setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups"};
    line.insert(line.end(),
                {"env", "-i", "HOME=" + home.string(), "PATH=" + (root / "usr/bin").string(), "LANG=C.UTF-8"});
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

// dpkg acting on the scratch root (it looks for its helpers on the system's PATH).
Ran dpkg(const fs::path& root, std::vector<std::string> args) {
    std::vector<std::string> line = {"env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "dpkg", "--root=" + root.string(),
                                     "--log=/dev/null"};
    line.insert(line.end(), args.begin(), args.end());
    return run(line);
}

void give_to_user(const fs::path& path) {
    if (::geteuid() != 0)
        return;
    (void)::chown(path.c_str(), nobody, nobody);
    for (const auto& entry : fs::recursive_directory_iterator(path))
        (void)::lchown(entry.path().c_str(), nobody, nobody);
}

}  // namespace

TEST(PackageTest, HoldsTheProgramsTheMenuEntryTheIconsAndTheDescription) {
    const auto deb = built_package();
    ASSERT_FALSE(deb.empty()) << "no package in PIMU_PACKAGE_DIR";
    OpenFolder folder;
    const auto tree = folder.path() / "tree";
    auto unpacked = run({"dpkg-deb", "-x", deb.string(), tree.string()});
    ASSERT_EQ(unpacked.code, 0) << unpacked.out;

    for (const char* program : {"usr/bin/pimu", "usr/lib/pimu/pimu-hook"}) {
        SCOPED_TRACE(program);
        struct stat st {};
        ASSERT_EQ(::stat((tree / program).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }

    // The menu entry and the software centres' description, as the desktop's own tools read them.
    const auto entry = tree / "usr/share/applications" / (app_id + ".desktop");
    auto desktop = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(desktop.code, 0) << desktop.out;
    EXPECT_EQ(desktop.out, "");
    const auto metainfo = tree / "usr/share/metainfo" / (app_id + ".metainfo.xml");
    auto appstream = run({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(appstream.code, 0) << appstream.out;
    const std::string entry_text = read_text(entry);
    EXPECT_NE(entry_text.find("\nExec=pimu\n"), std::string::npos) << entry_text;
    EXPECT_NE(entry_text.find("\nIcon=" + app_id + "\n"), std::string::npos) << entry_text;

    // Each icon is the size its theme folder says.
    int icons = 0;
    for (const auto& size_dir : fs::directory_iterator(tree / "usr/share/icons/hicolor")) {
        const auto name = size_dir.path().filename().string();
        SCOPED_TRACE(name);
        auto [w, h] = png_size(read_text(size_dir.path() / "apps" / (app_id + ".png")));
        EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), name);
        ++icons;
    }
    EXPECT_EQ(icons, 3) << "32, 128 and 256 pixels, as the application configuration carries them";

    // The libraries' packages come from the binaries themselves.
    auto depends = run({"dpkg-deb", "-f", deb.string(), "Depends"});
    ASSERT_EQ(depends.code, 0) << depends.out;
    for (const char* library : {"libc6 (>=", "libgtk-3-0 (>=", "libwebkit2gtk-4.1-0 (>=", "libsecret-1-0 (>="})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
}

TEST(PackageTest, LintianFindsNoErrorOrWarning) {
    const auto deb = built_package();
    ASSERT_FALSE(deb.empty()) << "no package in PIMU_PACKAGE_DIR";
    auto lintian = run({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb.string()});
    EXPECT_EQ(lintian.code, 0) << lintian.out;
    for (const char* tag : {"\nE: ", "\nW: "})
        EXPECT_EQ(("\n" + lintian.out).find(tag), std::string::npos) << lintian.out;
}

// The installed pimu runs headless as an unprivileged user, takes over the agents' hook program and
// the login entry an older build left, and its hook socket serves the installed pimu-hook.
TEST(PackageTest, InstalledProgramServesTheInstalledHookProgram) {
    const auto deb = built_package();
    ASSERT_FALSE(deb.empty()) << "no package in PIMU_PACKAGE_DIR";
    OpenFolder folder;
    const auto root = folder.path() / "root";
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates"})
        fs::create_directories(root / dir);
    write_text(root / "var/lib/dpkg/status", "");
    // Its libraries are this machine's, outside the scratch root: their packages are not asked for.
    auto installed = dpkg(root, {"--force-depends", "--install", deb.string()});
    ASSERT_EQ(installed.code, 0) << installed.out;
    const auto pimu = root / "usr/bin/pimu";
    const auto hook = root / "usr/lib/pimu/pimu-hook";

    // What an older build left: its hook program in the data folder, and a login entry for itself.
    const auto home = folder.path() / "home";
    const auto data = home / ".local/share/Pimu";
    write_text(data / "bin/pimu-hook", "#!/bin/sh\n# an older build's hook program\n");
    ::chmod((data / "bin/pimu-hook").c_str(), 0755);
    const auto login_entry = home / ".config/autostart/pimu.desktop";
    write_text(login_entry, *pimu::autostart::entry_text("/home/u/src/pimu/build/pimu"));
    give_to_user(home);

    // The installed program is the one built for people: the tests' stand-in address is refused.
    auto refused = run(as_user(home, root, {pimu.string(), "--headless", "--services-address=http://127.0.0.1:9"}));
    EXPECT_EQ(refused.code, 2) << refused.out;

    const auto output = folder.path() / "pimu.out";
    pimu::test::Program program(as_user(home, root, {pimu.string(), "--headless"}), output);
    const auto socket = data / "run/pimu.sock";
    ASSERT_TRUE(pimu::test::wait_until(
        [&] {
            struct stat st {};
            return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600;
        },
        60s))
        << read_text(output) << read_text(data / "pimu.log");

    EXPECT_EQ(read_text(data / "bin/pimu-hook"), read_text(hook)) << "the agents run the package's hook program";
    EXPECT_EQ(read_text(login_entry), *pimu::autostart::entry_text(pimu)) << "a login starts the installed program";

    // A session event reaches Pimu, and a permission request is answered: with no island to show
    // it on, Pimu hands it back to the agent's own prompt at once instead of holding the agent.
    struct Case {
        std::string event;
        std::string logged;
    };
    const std::string request = std::to_string(program.pid()) + "-1";  // setpriv and env run pimu in their place
    for (const Case& c :
         {Case{"SessionStart", "hook SessionStart"},
          Case{"PermissionRequest", "hook id=" + request + " island never acknowledged — terminal takes over"}}) {
        SCOPED_TRACE(c.event);
        pimu::test::Program sender(as_user(home, root, {hook.string(), c.event}),
                                   pimu::test::Program::Options{.piped = true});
        const std::string input =
            R"({"hook_event_name":")" + c.event + R"(","session_id":"s1","cwd":"/tmp","tool_name":"Bash"})";
        ASSERT_EQ(::write(sender.in(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
        sender.close_in();
        EXPECT_EQ(sender.wait(60s), 0);
        EXPECT_TRUE(pimu::test::wait_for_log(data, c.logged, 20s)) << read_text(data / "pimu.log");
    }
    EXPECT_EQ(program.end(), 0) << read_text(output);

    // Installed again over itself, as an upgrade is, it keeps its files in place.
    auto upgraded = dpkg(root, {"--force-depends", "--install", deb.string()});
    ASSERT_EQ(upgraded.code, 0) << upgraded.out;
    EXPECT_EQ(read_text(hook), read_text(data / "bin/pimu-hook"));

    // Removed, the package takes all its files along; the agents' copy of the hook program stays
    // and lets them carry on as if there were no hook.
    auto removed = dpkg(root, {"--remove", "pimu"});
    ASSERT_EQ(removed.code, 0) << removed.out;
    EXPECT_FALSE(fs::exists(root / "usr/bin/pimu"));
    EXPECT_FALSE(fs::exists(root / "usr/lib/pimu"));
    EXPECT_FALSE(fs::exists(root / "usr/share/applications" / (app_id + ".desktop")));
    pimu::test::Program left(as_user(home, root, {(data / "bin/pimu-hook").string(), "PermissionRequest"}),
                             pimu::test::Program::Options{.piped = true});
    const std::string request_input = R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash"})";
    ASSERT_EQ(::write(left.in(), request_input.data(), request_input.size()),
              static_cast<ssize_t>(request_input.size()));
    left.close_in();
    EXPECT_EQ(left.wait(60s), 0);
}
