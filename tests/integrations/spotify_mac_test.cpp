// Whether Spotify is installed, looked for where its Linux packages put it, over folders made in a
// temporary root: on PATH (an executable program only), the Debian package's folder, the snap, and
// the Flatpak app of the system or the user.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integrations/spotify_mac.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using pimu::spotify_mac::InstallPlaces;
using pimu::spotify_mac::is_installed;

namespace {

void program(const fs::path& file, mode_t mode = 0755) {
    pimu::test::write_text(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), mode);
}

}  // namespace

TEST(SpotifyInstalled, IsFoundWhereItsLinuxPackagesPutIt) {
    struct Case {
        std::string name;
        void (*make)(const fs::path& root, const fs::path& home);
        bool installed;
    };
    const std::vector<Case> cases{
        {"nothing anywhere", [](const fs::path&, const fs::path&) {}, false},
        {"on PATH", [](const fs::path& root, const fs::path&) { program(root / "bin2/spotify"); }, true},
        {"on PATH but not executable",
         [](const fs::path& root, const fs::path&) { program(root / "bin2/spotify", 0644); }, false},
        {"a folder named spotify on PATH",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "bin2/spotify"); }, false},
        {"the Debian package",
         [](const fs::path& root, const fs::path&) { program(root / "usr/share/spotify/spotify"); }, true},
        {"the snap", [](const fs::path& root, const fs::path&) { program(root / "snap/bin/spotify"); }, true},
        {"the system's Flatpak",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "var/lib/flatpak/app/com.spotify.Client");
         },
         true},
        {"the user's Flatpak",
         [](const fs::path&, const fs::path& home) {
             fs::create_directories(home / ".local/share/flatpak/app/com.spotify.Client");
         },
         true},
        {"another Flatpak app only",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "var/lib/flatpak/app/org.example.Player");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pimu::test::TempHome temp;
        auto root = temp.path() / "root", home = temp.path() / "home";
        fs::create_directories(root / "bin1");
        fs::create_directories(home);
        c.make(root, home);
        InstallPlaces places{{root / "bin1", root / "bin2"}, root, home};
        EXPECT_EQ(is_installed(places), c.installed);
    }
}

TEST(SpotifyInstalled, ReadsThisProcesssPathAndHome) {
    pimu::test::TempHome temp;
    auto places = pimu::spotify_mac::install_places();
    EXPECT_EQ(places.home, temp.path());
    EXPECT_EQ(places.root, fs::path("/"));
    EXPECT_FALSE(places.path_dirs.empty());
}
